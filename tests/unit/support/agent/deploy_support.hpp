#pragma once
// Helpers for the deployment, bundle, log-position and program tests: captured log
// lines, running a task with a time limit, unique names and temporary directories,
// ZIP fixtures made by Python's zipfile (and the zstd CLI), and a one-shot HTTP server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace deploy_test {

using namespace quillon;

// The result of `task` in an optional, so that results without a default value can cross
// the future of run_on.
template <class T>
Task<std::optional<T>> as_optional(Task<T> task) {
  co_return co_await std::move(task);
}

// Runs a task on `rt` and waits for it, at most `limit` (a hang fails the test).
template <class T>
T run_on(runtime::Runtime& rt, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if constexpr (std::is_void_v<T>) {
    auto f = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    f.get();
  } else {
    auto f = asio::co_spawn(asio::make_strand(rt.executor()), as_optional(std::move(task)), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return std::move(*f.get());
  }
}

// Every log record written while it lives, as "LEVEL target-less message" pairs.
class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::Debug);
  ~LogCapture();
  struct Line {
    std::string level;    // "INFO", "ERROR", ...
    std::string message;  // without the line feed
  };
  std::vector<Line> lines() const;
  // Messages of one level (all levels when empty), in order.
  std::vector<std::string> messages(std::string_view level = {}) const;
  bool contains(std::string_view level, std::string_view message) const;
  std::size_t count_prefix(std::string_view prefix) const;
  // The whole captured text (to check that something never appears).
  std::string text() const;

 private:
  struct Shared {
    std::mutex m;
    std::vector<std::string> raw;
  };
  std::shared_ptr<Shared> shared_;
};

// A name unique to this process and test: "<prefix>-<pid>-<counter>-<random>".
std::string unique_name(std::string_view prefix);

// A fresh directory under /tmp, removed with everything below it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "deploy-test");
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One entry of a ZIP fixture.
struct ZipEntry {
  ZipEntry(std::string entry_name, std::string content = "", std::string compression = "deflate",
           std::optional<std::uint64_t> zeros = std::nullopt, bool is_directory = false, bool is_encrypted = false)
      : name(std::move(entry_name)),
        data(std::move(content)),
        method(std::move(compression)),
        size(zeros),
        directory(is_directory),
        encrypted(is_encrypted) {}

  std::string name;
  std::string data;                   // content (ignored when `size` is set)
  std::string method;                 // "stored", "deflate", "bzip2", "zstd"
  std::optional<std::uint64_t> size;  // a run of `size` zero bytes instead of `data`
  bool directory;                     // a directory entry (name should end in "/")
  bool encrypted;                     // marks the entry encrypted (general-purpose flag bit 0)
};

// Writes a ZIP archive with Python's zipfile (zstd entries compressed by the zstd CLI and
// written with method 93). `reverse_central_directory` lists the central directory in the
// reverse of the local-header order. Returns the archive bytes.
std::string make_zip(const std::vector<ZipEntry>& entries, bool reverse_central_directory = false);

// Reads a whole file; empty optional when it does not exist.
std::optional<std::string> slurp(const std::string& path);
// Mode bits (07777) of a path, or -1.
int mode_of(const std::string& path);
// Names in a directory, sorted.
std::vector<std::string> list_dir(const std::string& path);

// An HTTP/1.1 server on 127.0.0.1 and a free port that answers every request with one
// fixed response (closing the connection after it). Records the request lines.
class FixedHttpServer {
 public:
  FixedHttpServer(int status, std::string body, std::string content_type = "application/zip");
  ~FixedHttpServer();
  std::string url(std::string_view path = "/bundle.zip") const;
  std::vector<std::string> request_lines() const;
  // Answers with only part of the body and then closes (a truncated download).
  void set_truncate_after(std::size_t bytes);

 private:
  void serve();
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  int status_;
  std::string body_;
  std::string content_type_;
  std::optional<std::size_t> truncate_after_;
  mutable std::mutex m_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Peak resident set size of this process so far, in KiB.
long peak_rss_kib();

}  // namespace deploy_test
