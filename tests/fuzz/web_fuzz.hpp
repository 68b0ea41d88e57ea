#pragma once
// The local web server in the fuzz process, on 127.0.0.1 with short limits, and one
// client connection per input. The client writes the input, then half-closes (or, for a
// few inputs, keeps its side open), and reads until the server closes. The server must
// answer or close: a connection still open well past the server's deadlines is a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "fuzz_support.hpp"
#include "runtime/runtime.hpp"
#include "web_server/web_server.hpp"

namespace fuzz {

inline constexpr auto kLimit = std::chrono::milliseconds(250);
// Every server deadline is kLimit; a close later than this is a hang (ASan slows things).
// FUZZ_HANG_BOUND_MS widens it for runs at a niceness on a busy machine, whose clock goes on
// while they wait for the CPU (scripts/fuzz.sh sets it then).
inline std::chrono::milliseconds hang_bound() {
  static const std::chrono::milliseconds bound = [] {
    const char* text = std::getenv("FUZZ_HANG_BOUND_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 4 * 250 + 2000);
  }();
  return bound;
}

inline std::uint16_t web_server_port() {
  static const std::uint16_t port = [] {
    using namespace quillon;
    static runtime::Runtime rt(1);
    web_server::WebServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.config_path = scratch_dir() + "/no-config/default.yml";
    options.docker = []() -> Expected<std::shared_ptr<docker::Client>, std::string> {
      return unexpected(std::string("no Docker Engine in the fuzz run"));
    };
    options.limits.request_timeout = kLimit;
    options.limits.body_timeout = kLimit;
    options.limits.write_timeout = kLimit;
    options.limits.h2_idle_timeout = kLimit;
    static web_server::WebServer server(parts::cc::make_mode_cell(), options);
    auto bound = server.bind(rt.executor());
    if (!bound) fail(__FILE__, __LINE__, "the web server cannot listen on 127.0.0.1");
    runtime::spawn(rt.executor(), server.start(), "quillon::web_server");
    return *bound;
  }();
  return port;
}

struct Exchange {
  std::string received;
  bool closed = false;  // the server closed (or reset) the connection in time
};

// Sends `request`, half-closes unless `keep_open`, and reads until the server closes
// or the hang bound passes.
inline Exchange exchange(std::string_view request, bool keep_open) {
  Exchange ex;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) fail(__FILE__, __LINE__, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(web_server_port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS)
    fail(__FILE__, __LINE__, "connect");
  const auto until = std::chrono::steady_clock::now() + hang_bound();
  std::size_t sent = 0;
  bool write_side_open = true;
  char buf[16 * 1024];
  for (;;) {
    if (write_side_open && sent == request.size()) {
      if (!keep_open) ::shutdown(fd, SHUT_WR);
      write_side_open = false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, static_cast<short>(POLLIN | (write_side_open ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0) {
      if (errno == EINTR) continue;
      fail(__FILE__, __LINE__, "poll");
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        ex.closed = true;
        break;
      }
      if (n > 0) ex.received.append(buf, static_cast<std::size_t>(n));
    }
    if (write_side_open && (p.revents & POLLOUT)) {
      const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // The server may stop reading and close first: nothing more to send then.
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        write_side_open = false;
    }
  }
  ::close(fd);
  return ex;
}

// A few inputs in every hundred keep the client's side open, so the server's own
// deadlines must end the connection; the choice follows from the input.
inline bool keeps_open(std::string_view input) { return Rng(input).next() % 64 == 0; }

}  // namespace fuzz
