#include "web_server_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "log/log.hpp"
#include "util/process.hpp"

namespace web_test {

namespace fs = std::filesystem;

// ---- LogCapture

LogCapture::LogCapture() : shared_(std::make_shared<Shared>()) {
  log::set_level_for_tests(log::Level::Info);
  log::set_sink_for_tests([s = shared_](std::string_view line) {
    std::lock_guard lk(s->m);
    s->lines.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::set_sink_for_tests(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lk(shared_->m);
  return shared_->lines;
}

std::vector<std::string> LogCapture::messages_starting(std::string_view level, std::string_view prefix) const {
  std::vector<std::string> out;
  const std::string marker = " [Corvane Agent] " + std::string(level) + ": ";
  for (const auto& line : lines()) {
    auto pos = line.find(marker);
    if (pos == std::string::npos) continue;
    std::string message = line.substr(pos + marker.size());
    if (!message.empty() && message.back() == '\n') message.pop_back();
    if (std::string_view(message).starts_with(prefix)) out.push_back(message);
  }
  return out;
}

bool LogCapture::contains(std::string_view level, std::string_view message) const {
  for (const auto& m : messages_starting(level, message))
    if (m == message) return true;
  return false;
}

// ---- FakeDocker

Task<docker::Result<std::vector<docker::ContainerSummary>>> FakeDocker::list_containers(bool all) {
  ++list_calls;
  last_list_all = all;
  const int now = ++lists_in_progress;
  for (int most = most_lists_at_once.load(); now > most && !most_lists_at_once.compare_exchange_weak(most, now);) {
  }
  struct Ended {
    std::atomic<int>& count;
    ~Ended() { --count; }
  } ended{lists_in_progress};
  if (const auto delay = list_delay.load(); delay.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return containers;
}

docker::ContainerSummary container(std::string name, std::optional<std::map<std::string, std::string>> labels) {
  docker::ContainerSummary c;
  c.id = name + "-id";
  c.names = {"/" + name};
  c.state = "running";
  c.labels = std::move(labels);
  return c;
}

// ---- TempConfig

TempConfig::TempConfig(std::optional<std::string> device_name) {
  std::random_device rd;
  dir_ = (fs::temp_directory_path() / ("web-server-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd())))
             .string();
  fs::create_directories(fs::path(dir_) / "config");
  path_ = (fs::path(dir_) / "config" / "default.yml").string();
  std::ofstream out(path_);
  out << "agent_id: \"agent-1\"\nagent_secret: \"s3cret\"\n";
  if (device_name) {
    std::string quoted;
    for (char c : *device_name) {
      if (c == '"' || c == '\\') quoted.push_back('\\');
      quoted.push_back(c);
    }
    out << "device_name: \"" << quoted << "\"\n";
  }
}

TempConfig::~TempConfig() {
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

// ---- TestServer

TestServer::TestServer(Setup setup)
    : setup_(std::move(setup)),
      config_(setup_.device_name),
      rt_(std::make_unique<runtime::Runtime>(2)),
      mode_(parts::cc::make_mode_cell()) {
  web_server::WebServerOptions o;
  o.address = "127.0.0.1";
  o.port = setup_.port;
  o.config_path = config_.path();
  if (!setup_.real_docker) {
    o.docker = [d = setup_.docker,
                error = setup_.docker_connect_error]() -> Expected<std::shared_ptr<docker::Client>, std::string> {
      if (error) return unexpected(*error);
      return std::static_pointer_cast<docker::Client>(d);
    };
  }
  o.files = setup_.files;
  o.limits = setup_.limits;
  server_.emplace(mode_, std::move(o));
  auto port = server_->bind(rt_->executor());
  if (!port) throw std::runtime_error("test server cannot bind: " + port.error());
  port_ = *port;
  runtime::spawn(rt_->executor(), server_->start(), "quillon::web_server");
}

TestServer::~TestServer() { rt_->stop(); }

std::string TestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void TestServer::set_mode(parts::cc::ConnectionMode mode) { run_on(*rt_, mode_->set(mode)); }

// ---- curl

CurlResult curl(const std::string& url, const std::vector<std::string>& extra, int max_seconds) {
  static std::atomic<int> counter{0};
  const auto body_file =
      (fs::temp_directory_path() / ("web-curl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
          .string();
  std::vector<std::string> args = {"-sS",
                                   "--max-time",
                                   std::to_string(max_seconds),
                                   "--path-as-is",
                                   "-o",
                                   body_file,
                                   "-w",
                                   "%{http_code}\n%{content_type}\n%{http_version}\n"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  CurlResult r;
  auto p = util::run_process("curl", args);
  if (!p) {
    r.stderr_text = p.error();
    return r;
  }
  r.exit_status = p->exit_status;
  r.stderr_text = p->err;
  std::istringstream w(p->out);
  std::string code;
  std::getline(w, code);
  std::getline(w, r.content_type);
  std::getline(w, r.http_version);
  r.status = code.empty() ? 0 : static_cast<unsigned>(std::stoul(code));
  std::ifstream in(body_file, std::ios::binary);
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  std::error_code ignored;
  fs::remove(body_file, ignored);
  return r;
}

// ---- RawClient

RawClient::RawClient(std::uint16_t port, std::chrono::milliseconds recv_limit) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket() failed");
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(recv_limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((recv_limit.count() % 1000) * 1000);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect() failed");
  }
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string RawClient::receive(std::chrono::milliseconds limit, const std::function<bool(const std::string&)>& until) {
  std::string out = std::exchange(pending_, {});
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  while (!(until && until(out))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

namespace {
// Length of the first complete response in `s` (header + Content-Length body); 0 if incomplete.
std::size_t complete_response_length(const std::string& s) {
  auto end = s.find("\r\n\r\n");
  if (end == std::string::npos) return 0;
  std::size_t length = 0;
  std::string header = s.substr(0, end);
  for (auto& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (auto pos = header.find("\r\ncontent-length:"); pos != std::string::npos)
    length = std::stoul(header.substr(pos + 17));
  const auto total = end + 4 + length;
  return s.size() >= total ? total : 0;
}
}  // namespace

std::string RawClient::receive_response(std::chrono::milliseconds limit) {
  std::string all = receive(limit, [](const std::string& s) { return complete_response_length(s) > 0; });
  const auto n = complete_response_length(all);
  if (n == 0) return {};
  pending_ = all.substr(n);
  return all.substr(0, n);
}

bool RawClient::closed_by_peer(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

unsigned status_of(std::string_view response) {
  if (!response.starts_with("HTTP/1.")) return 0;
  auto sp = response.find(' ');
  if (sp == std::string_view::npos || response.size() < sp + 4) return 0;
  return static_cast<unsigned>(std::stoul(std::string(response.substr(sp + 1, 3))));
}

}  // namespace web_test
