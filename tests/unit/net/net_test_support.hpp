#pragma once
// The test world of the net tests: a throwaway PKI, a local fixture server (an aiohttp
// script, 127.0.0.1 only) and bounded ways to run coroutines.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"

namespace quillon::net::testing {

struct Ports {
  int plain = 0;          // HTTP and WebSocket
  int tls = 0;            // certificate for localhost and 127.0.0.1 from the trusted test CA
  int tls_name = 0;       // certificate for the name localhost only, trusted CA
  int tls_foreign = 0;    // certificate for localhost and 127.0.0.1 from a CA nobody trusts
  int raw = 0;            // hand-written HTTP answers
  int tls_no_resume = 0;  // like tls, but no session is ever resumed
  int tls_rotating = 0;   // like tls until GET /rotate?cert=NAME on `plain` restarts it (new
                          // ticket keys, certificate NAME: server, name_only or foreign)
};

// Makes the certificates, points SSL_CERT_FILE at the test CA and starts the fixture
// server, once per process. Throws when that is not possible (the test then fails).
const Ports& fixture();

// "{scheme}://{host}:{port}{path}"
std::string make_url(std::string_view scheme, int port, std::string_view path, std::string_view host = "127.0.0.1");

// A port on 127.0.0.1 where nothing listens.
int unused_port();

// True when "localhost" resolves to 127.0.0.1 and nothing else, so tests may use the name.
bool localhost_is_loopback_v4_only();

// Runs `task` on `io` until it finishes or `limit` passes; empty when it did not finish.
template <class T>
std::optional<T> run_bounded(asio::io_context& io, Task<T> task,
                             std::chrono::steady_clock::duration limit = std::chrono::seconds(30)) {
  auto result = std::make_shared<std::optional<T>>();
  auto wrap = [](Task<T> t, std::shared_ptr<std::optional<T>> out) -> Task<void> {
    out->emplace(co_await std::move(t));
  };
  asio::co_spawn(io, wrap(std::move(task), result), [&io](std::exception_ptr) { io.stop(); });
  io.restart();
  io.run_for(limit);
  return std::move(*result);
}

// Starts `task` on a new strand of `ex`; the future gives its result (an empty optional
// when it ended with an exception).
template <class T>
std::future<std::optional<T>> start_on(asio::any_io_executor ex, Task<T> task) {
  auto wrap = [](Task<T> t) -> Task<std::optional<T>> { co_return co_await std::move(t); };
  auto promise = std::make_shared<std::promise<std::optional<T>>>();
  auto future = promise->get_future();
  asio::co_spawn(asio::make_strand(ex), wrap(std::move(task)), [promise](std::exception_ptr e, std::optional<T> v) {
    promise->set_value(e ? std::nullopt : std::move(v));
  });
  return future;
}

}  // namespace quillon::net::testing
