/*
 * Captures logs, builds file and ZIP fixtures, and serves canned HTTP answers for deployment
 * tests. Log lines are stored raw and parsed again on each query, so a query sees what was logged
 * up to that moment. ZIP archives come from a Python script that exchanges files with the test
 * through a temporary directory. The HTTP server runs on its own thread and shares its request
 * list and truncation setting with the test under one mutex.
 */
#include "deploy_support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "source_root.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"

namespace deploy_test {
namespace fs = std::filesystem;

// ---- LogCapture

LogCapture::LogCapture(log::Level level) : shared_(std::make_shared<Shared>()) {
  log::set_level_for_tests(level);
  log::set_sink_for_tests([s = shared_](std::string_view line) {
    std::lock_guard lk(s->m);
    s->raw.emplace_back(line);
  });
}

LogCapture::~LogCapture() { log::set_sink_for_tests(nullptr); }

// Copies the raw lines under the lock and parses the copy, so threads that log are not held up by
// the parsing.
std::vector<LogCapture::Line> LogCapture::lines() const {
  std::vector<std::string> raw;
  {
    std::lock_guard lk(shared_->m);
    raw = shared_->raw;
  }
  std::vector<Line> out;
  constexpr std::string_view marker = " [Corvane Agent] ";
  for (auto& r : raw) {
    auto pos = r.find(marker);
    if (pos == std::string::npos) continue;
    std::string rest = r.substr(pos + marker.size());
    // The first ": " ends the level, so the message may contain more of them: "ERROR: pull:
    // denied" gives "ERROR" and "pull: denied". Lines without the marker or the colon are dropped
    // here but remain in text().
    auto colon = rest.find(": ");
    if (colon == std::string::npos) continue;
    std::string message = rest.substr(colon + 2);
    if (!message.empty() && message.back() == '\n') message.pop_back();
    out.push_back({rest.substr(0, colon), std::move(message)});
  }
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view level) const {
  std::vector<std::string> out;
  for (auto& l : lines())
    if (level.empty() || l.level == level) out.push_back(l.message);
  return out;
}

bool LogCapture::contains(std::string_view level, std::string_view message) const {
  for (auto& l : lines())
    if (l.level == level && l.message == message) return true;
  return false;
}

// Counts across all levels, unlike contains(), which needs the exact level.
std::size_t LogCapture::count_prefix(std::string_view prefix) const {
  std::size_t n = 0;
  for (auto& l : lines())
    if (std::string_view(l.message).starts_with(prefix)) ++n;
  return n;
}

std::string LogCapture::text() const {
  std::lock_guard lk(shared_->m);
  std::string all;
  for (auto& r : shared_->raw) all += r;
  return all;
}

// ---- names and directories

std::string unique_name(std::string_view prefix) {
  static std::atomic<unsigned> counter{0};
  static std::mt19937 rng{std::random_device{}()};
  // Gives a name like "bundle-4242-0-a1b2c3"; the mask limits the random part to six hex digits.
  return fmt::format("{}-{}-{}-{:x}", prefix, ::getpid(), counter++, rng() & 0xffffff);
}

TempDir::TempDir(std::string_view prefix) : path_("/tmp/" + unique_name(prefix)) { fs::create_directories(path_); }

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// A file that exists but is empty gives an empty string, not an empty optional.
std::optional<std::string> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int mode_of(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symlink reports its own mode. The mask drops the file type
  // and keeps the setuid, setgid and sticky bits: 0100644 becomes 0644.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A directory that cannot be opened gives an empty list, the same as an empty one. Sorting is
// needed because the iterator's order is unspecified.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- ZIP fixtures

std::string make_zip(const std::vector<ZipEntry>& entries, bool reverse_central_directory) {
  TempDir dir("zipfixture");
  nlohmann::json spec;
  spec["reverse_central_directory"] = reverse_central_directory;
  spec["entries"] = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json j;
    j["name"] = e.name;
    j["method"] = e.method;
    j["directory"] = e.directory;
    j["encrypted"] = e.encrypted;
    // With a size set, only the number goes into the spec. Other content is base64-encoded,
    // because JSON strings cannot carry arbitrary bytes.
    if (e.size)
      j["size"] = *e.size;
    else
      j["data_b64"] = util::base64_encode(e.data);
    spec["entries"].push_back(std::move(j));
  }
  const std::string spec_path = dir.path() + "/spec.json";
  const std::string out_path = dir.path() + "/out.zip";
  // The temporary stream is flushed and closed at the end of this statement, so the script finds
  // the complete spec.
  std::ofstream(spec_path) << spec.dump();
  // The generator sits beside this file.
  const std::string script = (test_support::source_root() / "tests/unit/support/agent/deploy_make_zip.py").string();
  auto r = util::run_process("/usr/bin/python3", {script, out_path, spec_path});
  if (!r || r->exit_status != 0) throw std::runtime_error("make_zip failed: " + (r ? r->err : r.error()));
  // The archive is read into memory before `dir` goes out of scope and deletes it.
  auto bytes = slurp(out_path);
  if (!bytes) throw std::runtime_error("make_zip wrote nothing");
  return *bytes;
}

// ---- FixedHttpServer

FixedHttpServer::FixedHttpServer(int status, std::string body, std::string content_type)
    : status_(status), body_(std::move(body)), content_type_(std::move(content_type)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("FixedHttpServer: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, when the members serve() uses are set. The socket already listens, so a client
  // can connect as soon as the constructor returns.
  thread_ = std::thread([this] { serve(); });
}

FixedHttpServer::~FixedHttpServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // Closing the listening socket ends the loop in serve(). The join still waits for a request in
  // progress, which a silent client can hold up for 5 seconds.
  if (thread_.joinable()) thread_.join();
}

std::string FixedHttpServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

std::vector<std::string> FixedHttpServer::request_lines() const {
  std::lock_guard lk(m_);
  return requests_;
}

void FixedHttpServer::set_truncate_after(std::size_t bytes) {
  std::lock_guard lk(m_);
  truncate_after_ = bytes;
}

// Handles one connection at a time; further clients wait in the listen backlog.
void FixedHttpServer::serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 200) < 0) return;
    if (!(p.revents & POLLIN)) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
      continue;
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string req;
    char buf[4096];
    // Reads up to the blank line that ends the headers. A client that stalls or disconnects
    // earlier is still recorded and answered.
    while (req.find("\r\n\r\n") == std::string::npos) {
      pollfd q{fd, POLLIN, 0};
      if (::poll(&q, 1, 5000) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::optional<std::size_t> truncate;
    {
      std::lock_guard lk(m_);
      // Without a line end, find returns npos and the whole input is recorded, which is an empty
      // string if nothing arrived.
      requests_.push_back(req.substr(0, req.find("\r\n")));
      truncate = truncate_after_;
    }
    // Content-Length always states the full body size. With a 1000-byte body cut at 300, the
    // client is promised 1000 bytes and can tell that the download is short.
    std::string head =
        fmt::format("HTTP/1.1 {} X\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", status_,
                    content_type_, body_.size());
    std::string all = head + (truncate ? body_.substr(0, *truncate) : body_);
    std::string_view rest = all;
    while (!rest.empty()) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has
      // gone away into an error instead of a SIGPIPE that would kill the test process.
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

// This is a high-water mark that never falls, so earlier tests in the same process count too;
// compare values taken before and after the work.
long peak_rss_kib() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace deploy_test
