#pragma once
// Helpers for the web server tests: a server on 127.0.0.1 and a free port, a
// stand-in Docker client, captured log lines, curl, and raw sockets with time limits.
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "docker/client.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/runtime.hpp"
#include "web_server/web_server.hpp"

namespace web_test {

using namespace quillon;

// Runs a task on the runtime and waits for it, at most `limit`.
template <class T>
T run_on(runtime::Runtime& rt, Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto f = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
  return f.get();
}

// Every line the logger writes while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  // Lines whose message (after "LEVEL: ") starts with `prefix`.
  std::vector<std::string> messages_starting(std::string_view level, std::string_view prefix) const;
  bool contains(std::string_view level, std::string_view message) const;

 private:
  struct Shared {
    std::mutex m;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
};

// A Docker client whose container list is set by the test.
class FakeDocker : public docker::Client {
 public:
  docker::Result<std::vector<docker::ContainerSummary>> containers = std::vector<docker::ContainerSummary>{};
  std::atomic<int> list_calls{0};
  std::atomic<int> lists_in_progress{0};
  std::atomic<int> most_lists_at_once{0};
  std::atomic<bool> last_list_all{true};
  // The engine takes this long to answer (set by the test thread while workers read it).
  std::atomic<std::chrono::milliseconds> list_delay{std::chrono::milliseconds(0)};

  void set_timeout(std::optional<std::chrono::milliseconds>) override {}
  Task<docker::Result<std::string>> api_version() override { co_return std::string("1.41"); }
  Task<docker::Result<std::vector<docker::ContainerSummary>>> list_containers(bool all) override;
  Task<docker::Result<docker::ContainerInspect>> inspect_container(std::string) override { co_return unsupported(); }
  Task<docker::Result<std::string>> create_container(std::string, nlohmann::json) override { co_return unsupported(); }
  Task<docker::Result<void>> start_container(std::string) override { co_return unsupported(); }
  Task<docker::Result<void>> stop_container(std::string) override { co_return unsupported(); }
  Task<docker::Result<void>> remove_container(std::string, bool, bool, bool) override { co_return unsupported(); }
  Task<docker::Result<std::unique_ptr<docker::LogStream>>> logs(std::string, docker::LogsOptions) override {
    co_return unsupported();
  }
  Task<docker::Result<void>> pull_image(std::string, docker::RegistryAuth) override { co_return unsupported(); }

 private:
  static Unexpected<docker::DockerError> unsupported() { return unexpected(docker::DockerError{0, "not here"}); }
};

docker::ContainerSummary container(std::string name, std::optional<std::map<std::string, std::string>> labels);

// A temporary directory with config/default.yml.
class TempConfig {
 public:
  explicit TempConfig(std::optional<std::string> device_name);
  ~TempConfig();
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// A web server on 127.0.0.1 and a free port, on a runtime of its own.
class TestServer {
 public:
  struct Setup {
    std::shared_ptr<FakeDocker> docker = std::make_shared<FakeDocker>();
    bool real_docker = false;                         // use the local Docker Engine instead of `docker`
    std::optional<std::string> docker_connect_error;  // the Docker client cannot be set up
    std::optional<std::string> device_name = std::string("Test Bench");
    std::optional<std::span<const web_server::EmbeddedFile>> files;
    web_server::Limits limits;
    std::uint16_t port = 0;
  };
  explicit TestServer(Setup setup);
  TestServer() : TestServer(Setup{}) {}
  ~TestServer();

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view path) const;
  void set_mode(parts::cc::ConnectionMode mode);
  parts::cc::ModeCell mode() const { return mode_; }
  web_server::WebServer& server() { return *server_; }
  runtime::Runtime& rt() { return *rt_; }
  FakeDocker& docker() { return *setup_.docker; }

 private:
  Setup setup_;
  TempConfig config_;
  std::unique_ptr<runtime::Runtime> rt_;
  parts::cc::ModeCell mode_;
  std::optional<web_server::WebServer> server_;
  std::uint16_t port_ = 0;
};

struct CurlResult {
  int exit_status = -1;
  unsigned status = 0;
  std::string content_type;  // empty when the answer has none
  std::string http_version;  // "1.1", "2"
  std::string body;
  std::string stderr_text;
};

// curl with a time limit; `extra` goes before the URL (e.g. "--http2-prior-knowledge").
CurlResult curl(const std::string& url, const std::vector<std::string>& extra = {}, int max_seconds = 10);

// A blocking TCP client to 127.0.0.1 with a receive time limit.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port, std::chrono::milliseconds recv_limit = std::chrono::seconds(5));
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool send(std::string_view bytes);
  // Reads until the peer closes, `limit` passes or `until` returns true for the bytes so far.
  std::string receive(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& until = {});
  // Reads one HTTP/1.1 response (header and Content-Length body); empty on failure.
  std::string receive_response(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // True when the peer closed the connection (or reset it) within `limit`.
  bool closed_by_peer(std::chrono::milliseconds limit);
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// Status code of the first response in `response`; 0 when none.
unsigned status_of(std::string_view response);

}  // namespace web_test
