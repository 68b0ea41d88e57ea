#pragma once
// Test world of the channel and log-shipping tests: the cloud double (tests/cloud) as a
// child process on 127.0.0.1, its admin API, the runtime, captured log lines, the real
// Docker Engine through the docker CLI, and bounded waits.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "runtime/runtime.hpp"

namespace channel_test {

using namespace quillon;
using json = nlohmann::json;
using namespace std::chrono_literals;

// The cloud double, started for the test and killed with it. Points the agent's cloud
// API URL (CORVANE_API_URL) and its trusted roots (SSL_CERT_FILE) at it.
class Cloud {
 public:
  Cloud();
  ~Cloud();
  Cloud(const Cloud&) = delete;
  Cloud& operator=(const Cloud&) = delete;

  int port() const { return port_; }
  int ws_port() const { return ws_port_; }
  std::string api_url() const;

  // One admin call (JSON in and out); throws on a failed call.
  json admin(const std::string& method, const std::string& endpoint, const json& body = nullptr,
             const std::string& query = "");

  // "wss://127.0.0.1:{port}/channels/{name}" (or ws:// on the plain port).
  std::string channel_url(const std::string& name, bool tls = true) const;
  // The grant of "program-log-channel-{program_id}".
  json program_grant(const std::string& program_id, bool tls = true,
                     const std::string& type = "program-log-channel") const;

  void set_grants(const json& grants) { admin("PUT", "grants", grants); }
  void set_programs(const json& programs) { admin("PUT", "programs", programs); }
  void set_pongs(bool on, const std::string& channel = "");
  void set_ack(bool on, const std::string& channel = "");
  void send_channel(const std::string& name, const std::string& text);
  void close_channel(const std::string& name, bool abrupt = false);
  json channel_frames(const std::string& channel = "");
  json channel_pings(const std::string& channel = "");
  json channel_connections(const std::string& channel = "");
  // The decoded {body, createdAt} of the well-formed log frames on a channel.
  std::vector<json> channel_messages(const std::string& channel);
  json requests(const std::string& path);
  void script(const json& definition) { admin("POST", "scripts", definition); }

 private:
  int pid_ = -1;
  int port_ = 0;
  int ws_port_ = 0;
  std::string dir_;
};

// A multi-threaded runtime for the test, and bounded ways to run tasks on it.
class Rt {
 public:
  Rt() : rt_(2) {}
  asio::any_io_executor ex() { return rt_.executor(); }

  template <class T>
  T run(Task<T> task, std::chrono::milliseconds limit = 30s) {
    auto f = asio::co_spawn(asio::make_strand(rt_.executor()), std::move(task), asio::use_future);
    if (f.wait_for(limit) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return f.get();
  }
  template <class T>
  std::future<T> start(Task<T> task) {
    return asio::co_spawn(asio::make_strand(rt_.executor()), std::move(task), asio::use_future);
  }

 private:
  runtime::Runtime rt_;
};

// Every log line written while it lives (debug level on).
class Logs {
 public:
  Logs();
  ~Logs();
  // Messages (after "LEVEL: ") of that level, in order.
  std::vector<std::string> messages(std::string_view level) const;
  bool has(std::string_view level, std::string_view message) const;
  std::size_t count(std::string_view level, std::string_view message) const;
  std::size_t count_prefix(std::string_view level, std::string_view prefix) const;

 private:
  struct Shared {
    std::mutex m;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
};

// Polls `condition` every 20 ms until it holds or `limit` passes.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s);

// A program id nobody else uses (also the container name).
std::string unique_program_id(std::string_view prefix);

// The program's positions file is removed when this goes.
struct PositionsCleanup {
  explicit PositionsCleanup(std::string id) : program_id(std::move(id)) {}
  ~PositionsCleanup();
  std::string program_id;
};

// A shared channel manager over a grants provider that asks the cloud double.
// `socket_limits`: the channels' WebSocket limits (shorter write limits for stall tests).
channel_manager::SharedChannelManager make_shared_manager(net::WebSocketLimits socket_limits = {});
parts::cc::ProgramLogsFlag make_flag(bool value = true);

// Docker CLI (real engine); output of a successful run, throws otherwise.
std::string docker_cli(const std::vector<std::string>& args);
// Makes sure the engine and the test image exist (tests/world/ensure_test_image.sh).
void ensure_docker_world();
std::string test_image();

// A container removed (forced) when this goes.
struct Container {
  Container(std::string name, std::vector<std::string> run_args, std::string shell_command);
  ~Container();
  std::string name;
};

}  // namespace channel_test
