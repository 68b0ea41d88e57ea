/*
 * Gives channel tests a local cloud server, captured agent logs and real containers, held by
 * objects that clean up on destruction. A Cloud forks a Python server, learns its ports from one
 * JSON line on a pipe, and exports its address and CA path through the environment, so it has to
 * exist before agent code reads those variables. After that, tests steer and inspect the server
 * through curl calls that all go through admin(). Captured log lines sit in a mutex-guarded
 * buffer, because the agent may log from other threads while a test reads them.
 */
#include "channel_test_support.hpp"

#include "parts/cc/program_logs/channel_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "channel_manager/api.hpp"
#include "log/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "source_root.hpp"
#include "util/process.hpp"
#include "world_process.hpp"

namespace channel_test {

namespace fs = std::filesystem;

namespace {

fs::path repo_root() {
  // the repository root
  return test_support::source_root();
}

// Gives a value like "4242-731905": the pid keeps parallel test processes apart, the random part
// separates names made within one process.
std::string random_suffix() {
  std::random_device rd;
  return std::to_string(::getpid()) + "-" + std::to_string(rd() % 1000000);
}

// The first line the child writes to `fd`, within `limit`.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string got;
  // The deadline is fixed once, so output that arrives in pieces cannot stretch the total wait.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) throw std::runtime_error("the cloud double did not start in time");
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    auto n = ::read(fd, buf, sizeof buf);
    // End of file means no process holds the write end any more, so a failed exec shows up here
    // without waiting out the limit.
    if (n <= 0) throw std::runtime_error("the cloud double exited at start");
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got.substr(0, got.find('\n'));
}

}  // namespace

// ---- Cloud

Cloud::Cloud() {
  dir_ = (fs::temp_directory_path() / ("channel-test-cloud-" + random_suffix())).string();
  fs::create_directories(dir_);
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::string server = (repo_root() / "tests/cloud/cloud_double.py").string();
  // One CA per test process: the TLS client loads the trusted roots only once.
  struct CertDir {
    std::string path = (fs::temp_directory_path() / ("channel-test-certs-" + random_suffix())).string();
    ~CertDir() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  };
  // Only the path is chosen here; the server gets it as --cert-dir. Each Cloud in the process
  // shares it, and the static's destructor deletes it at exit.
  static const CertDir cert_dir;
  const std::string& certs = cert_dir.path;
  std::string log_file = dir_ + "/cloud.log";
  pid_ = ::fork();
  // The child's stdout becomes the pipe that carries the start line, and its stderr goes to
  // cloud.log. The death signal makes the kernel kill the server when the thread that forked it
  // ends, even if ~Cloud never runs. _exit(127) is reached only when exec fails.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    int err = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::close(out[0]);
    ::close(out[1]);
    ::execl("/usr/bin/python3", "python3", server.c_str(), "--port", "0", "--ws-port", "0", "--cert-dir", certs.c_str(),
            "--verbose", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has just closed its own copy of the write end; were it still open, read_line would
  // never see end of file from a dead child.
  std::string line;
  // A constructor that throws gets no destructor call, so the child is killed and reaped here
  // before the rethrow.
  try {
    line = read_line(out[0], 20s);
  } catch (...) {
    ::close(out[0]);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    throw;
  }
  ::close(out[0]);
  // Both ports were passed as 0, so the real numbers come from the server's reply.
  auto info = json::parse(line);
  port_ = info.at("port").get<int>();
  ws_port_ = info.at("ws_port").get<int>();
  ::setenv("SSL_CERT_FILE", info.at("ca").get<std::string>().c_str(), 1);
  ::setenv("CORVANE_API_URL", api_url().c_str(), 1);
}

// SIGKILL cannot be ignored, so the blocking waitpid returns and leaves no zombie. The directory
// goes last, when the server no longer writes its log there.
Cloud::~Cloud() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::string Cloud::api_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

json Cloud::admin(const std::string& method, const std::string& endpoint, const json& body, const std::string& query) {
  std::string url = "http://127.0.0.1:" + std::to_string(ws_port_) + "/_admin/" + endpoint;
  if (!query.empty()) url += "?" + query;
  // Without --fail, curl exits with 0 for HTTP errors too, so -w appends the status as a last line
  // for the check below.
  std::vector<std::string> args = {"-sS", "--max-time", "15", "-X", method, "-w", "\n%{http_code}"};
  // A null body, which is the default, sends neither a payload nor the JSON header.
  if (!body.is_null()) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body.dump()});
  }
  args.push_back(url);
  auto r = util::run_process("curl", args);
  if (!r || r->exit_status != 0) throw std::runtime_error("admin call failed: " + method + " " + endpoint);
  // The last line feed is the one -w added, so line feeds inside the body do no harm. "[1]\n200"
  // splits into status "200" and text "[1]"; an empty answer puts the cut at 0 and returns null
  // json.
  auto cut = r->out.rfind('\n');
  std::string status = r->out.substr(cut + 1);
  std::string text = r->out.substr(0, cut);
  if (status != "200") throw std::runtime_error("admin call answered " + status + ": " + text);
  return text.empty() ? json() : json::parse(text);
}

std::string Cloud::channel_url(const std::string& name, bool tls) const {
  if (tls) return "wss://127.0.0.1:" + std::to_string(port_) + "/channels/" + name;
  return "ws://127.0.0.1:" + std::to_string(ws_port_) + "/channels/" + name;
}

// Builds the JSON without sending it; set_grants is what passes grants to the server. For program
// "p1" the url ends in the same "program-log-channel-p1" that channelName holds.
json Cloud::program_grant(const std::string& program_id, bool tls, const std::string& type) const {
  std::string name = "program-log-channel-" + program_id;
  return json{{"url", channel_url(name, tls)},
              {"channelName", name},
              {"channelType", {{"type", type}, {"programId", program_id}}}};
}

// An empty channel leaves the key out of the request instead of sending an empty name.
void Cloud::set_pongs(bool on, const std::string& channel) {
  json body{{"pongs", on}};
  if (!channel.empty()) body["channel"] = channel;
  admin("PUT", "channels/settings", body);
}

void Cloud::set_ack(bool on, const std::string& channel) {
  json body{{"ack", on}};
  if (!channel.empty()) body["channel"] = channel;
  admin("PUT", "channels/settings", body);
}

void Cloud::send_channel(const std::string& name, const std::string& text) {
  admin("POST", "channels/" + name + "/send", json{{"text", text}});
}

// 1000 is the WebSocket code for a normal closure; it is sent along with abrupt closes as well.
void Cloud::close_channel(const std::string& name, bool abrupt) {
  admin("POST", "channels/" + name + "/close", json{{"abrupt", abrupt}, {"code", 1000}});
}

json Cloud::channel_frames(const std::string& channel) {
  return admin("GET", "channels/frames", nullptr, channel.empty() ? "" : "channel=" + channel);
}

json Cloud::channel_pings(const std::string& channel) {
  return admin("GET", "channels/pings", nullptr, channel.empty() ? "" : "channel=" + channel);
}

json Cloud::channel_connections(const std::string& channel) {
  return admin("GET", "channels/connections", nullptr, channel.empty() ? "" : "channel=" + channel);
}

std::vector<json> Cloud::channel_messages(const std::string& channel) {
  std::vector<json> out;
  // A missing "error" key reads as null, so a frame counts when it reports no error and carries a
  // message.
  for (const auto& f : channel_frames(channel))
    if (f.value("error", json()).is_null() && f.contains("message")) out.push_back(f["message"]);
  return out;
}

json Cloud::requests(const std::string& path) { return admin("GET", "requests", nullptr, "path=" + path); }

// ---- Logs

Logs::Logs() : shared_(std::make_shared<Shared>()) {
  log::set_level_for_tests(log::Level::Debug);
  // The sink holds its own shared_ptr, so the buffer lives as long as the sink does, even past
  // this object.
  log::set_sink_for_tests([s = shared_](std::string_view line) {
    std::lock_guard lk(s->m);
    s->lines.emplace_back(line);
  });
}

Logs::~Logs() {
  log::set_sink_for_tests(nullptr);
  // A failed test shows what the agent logged.
  if (::testing::Test::HasFailure()) {
    std::lock_guard lk(shared_->m);
    std::fprintf(stderr, "---- agent log (%zu lines)\n", shared_->lines.size());
    for (const auto& line : shared_->lines) std::fputs(line.c_str(), stderr);
  }
}

// Finds " [Corvane Agent] INFO: " for level "INFO" and returns what follows, less the final line
// feed. Lines without that exact marker, including those of other levels, are skipped.
std::vector<std::string> Logs::messages(std::string_view level) const {
  const std::string marker = " [Corvane Agent] " + std::string(level) + ": ";
  std::vector<std::string> out;
  std::lock_guard lk(shared_->m);
  for (const auto& line : shared_->lines) {
    auto pos = line.find(marker);
    if (pos == std::string::npos) continue;
    std::string message = line.substr(pos + marker.size());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back(std::move(message));
  }
  return out;
}

bool Logs::has(std::string_view level, std::string_view message) const { return count(level, message) > 0; }

std::size_t Logs::count(std::string_view level, std::string_view message) const {
  std::size_t n = 0;
  // The comparison adds 1 for a match of the whole message; use count_prefix when the tail varies.
  for (const auto& m : messages(level)) n += m == message;
  return n;
}

std::size_t Logs::count_prefix(std::string_view level, std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& m : messages(level)) n += std::string_view(m).starts_with(prefix);
  return n;
}

// ---- helpers

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

std::string unique_program_id(std::string_view prefix) { return std::string(prefix) + "-" + random_suffix(); }

// The error_code overload keeps a missing file from throwing out of the destructor.
PositionsCleanup::~PositionsCleanup() {
  std::error_code ec;
  fs::remove(fs::path(parts::cc::program_logs::kLogPositionsDir) / (program_id + ".json"), ec);
}

channel_manager::SharedChannelManager make_shared_manager(net::WebSocketLimits socket_limits) {
  // The configuration file is read only for the identity headers.
  static const std::string config_dir = [] {
    auto dir = fs::temp_directory_path() / ("channel-test-config-" + random_suffix());
    fs::create_directories(dir);
    std::FILE* f = std::fopen((dir / "default.yml").c_str(), "w");
    std::fputs("agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Test Device\n", f);
    std::fclose(f);
    return (dir / "default.yml").string();
  }();
  auto provider = channel_manager::make_channel_api_client(parts::config::AgentConfig::create_from(config_dir));
  return std::make_shared<runtime::Locked<channel_manager::ChannelManager>>(
      std::move(provider), socket_limits, parts::cc::program_logs::make_position_events());
}

parts::cc::ProgramLogsFlag make_flag(bool value) { return runtime::make_shared_locked<bool>(value); }

// Turns a non-zero exit into an exception that names the subcommand and carries docker's stderr.
std::string docker_cli(const std::vector<std::string>& args) {
  auto r = test_support::docker_cli(120, args);
  if (r.exit_status != 0)
    throw std::runtime_error("docker " + (args.empty() ? std::string() : args.front()) + " failed: " + r.err);
  return r.out;
}

void ensure_docker_world() {
  // The setup runs once per process and its outcome is kept, so after a failure each later call
  // throws the same error without trying again.
  static const std::string error = test_support::ensure_test_world();
  if (!error.empty()) throw std::runtime_error(error);
}

std::string test_image() { return "127.0.0.1:5000/corvane/runner:latest"; }

Container::Container(std::string n, std::vector<std::string> run_args, std::string shell_command) : name(std::move(n)) {
  // Docker reads whatever follows the image as the command, so run_args must come before it. With
  // -d the constructor returns once the container has started, not when shell_command ends.
  std::vector<std::string> args = {"run", "-d", "--name", name};
  args.insert(args.end(), run_args.begin(), run_args.end());
  args.insert(args.end(), {test_image(), "sh", "-c", shell_command});
  docker_cli(args);
}

Container::~Container() {
  // docker_cli throws when the removal fails, and an exception leaving a destructor would
  // terminate the test process.
  try {
    docker_cli({"rm", "-f", "-v", name});
  } catch (...) {
  }
}

}  // namespace channel_test
