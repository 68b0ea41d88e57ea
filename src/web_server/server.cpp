// The listener: binding, the accept loop, and per connection the choice between
// HTTP/2 (client preface) and HTTP/1.1, under one deadline timer.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "web_server/internal.hpp"

namespace quillon::web_server {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

Expected<std::uint16_t, std::string> bind_listener(WebServer::State& st, asio::any_io_executor ex) {
  std::lock_guard lk(st.bind_mutex);
  if (st.acceptor) return st.bound_port;
  const auto& o = st.options;
  boost::system::error_code ec;
  auto address = asio::ip::make_address(o.address, ec);
  if (ec) return unexpected(fmt::format("invalid listen address {}: {}", o.address, ec.message()));
  const tcp::endpoint endpoint(address, o.port);
  auto acceptor = std::make_unique<tcp::acceptor>(ex);
  if (acceptor->open(endpoint.protocol(), ec); ec)
    return unexpected(fmt::format("cannot open a socket for {}:{}: {}", o.address, o.port, ec.message()));
  acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor->bind(endpoint, ec); ec)
    return unexpected(fmt::format("cannot bind {}:{}: {}", o.address, o.port, ec.message()));
  if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec)
    return unexpected(fmt::format("cannot listen on {}:{}: {}", o.address, o.port, ec.message()));
  st.bound_port = acceptor->local_endpoint(ec).port();
  st.acceptor = std::move(acceptor);
  return st.bound_port;
}

// Closes the connection when its deadline passes. The deadline may move at any time;
// moving it earlier wakes this task (see Connection::set_deadline).
Task<void> watchdog(Connection& c) {
  for (;;) {
    if (Clock::now() >= c.deadline) {
      c.close();
      co_return;
    }
    c.timer.expires_at(c.deadline);
    co_await c.timer.async_wait(kTuple);
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
  }
}

Task<void> serve(std::shared_ptr<const WebServer::State> st, Connection& conn) {
  // Read until the bytes are the HTTP/2 client preface or cannot become it.
  std::string initial;
  conn.expires_after(conn.limits.request_timeout);
  conn.set_idle(true);
  while (initial.size() < kH2Preface.size() && kH2Preface.starts_with(initial)) {
    const auto old = initial.size();
    initial.resize(old + 4096);
    auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(initial.data() + old, 4096), kTuple);
    initial.resize(old + n);
    if (ec) co_return;
  }
  if (initial.starts_with(kH2Preface)) {
    co_await serve_http2(std::move(st), conn, std::move(initial));
  } else {
    co_await serve_http1(std::move(st), conn, std::move(initial));
  }
}

Task<void> serve_connection(std::shared_ptr<WebServer::State> st, tcp::socket socket) {
  using namespace asio::experimental::awaitable_operators;
  // The slot was taken by the accept loop; it is given back when the socket is closed.
  struct Slot {
    std::atomic<std::size_t>& count;
    ~Slot() { count.fetch_sub(1); }
  } slot{st->connections};
  // The watchdog shares this task's strand, so the connection is only touched here.
  auto strand = co_await asio::this_coro::executor;
  Connection conn(std::move(socket), strand, st->options.limits);
  conn.handle = std::make_shared<ConnectionHandle>();
  conn.handle->strand = strand;
  conn.handle->conn = &conn;
  {
    std::lock_guard lk(st->handles_mutex);
    conn.handle->entry = st->handles.insert(st->handles.end(), conn.handle);
  }
  try {
    co_await (serve(std::shared_ptr<const WebServer::State>(st), conn) || watchdog(conn));
  } catch (const std::exception& e) {
    log::debug(kTarget, "Connection ended: {}", e.what());
  }
  conn.close();
  {
    std::lock_guard lk(st->handles_mutex);
    st->handles.erase(conn.handle->entry);
  }
  conn.handle->idle = false;
  conn.handle->conn = nullptr;
}

// Ends the connection that has been idle longest, if any; true when one was found.
bool evict_longest_idle(WebServer::State& st) {
  std::shared_ptr<ConnectionHandle> oldest;
  {
    std::lock_guard lk(st.handles_mutex);
    for (const auto& weak : st.handles) {
      auto h = weak.lock();
      if (!h || !h->idle) continue;
      if (!oldest || h->idle_since.load() < oldest->idle_since.load()) oldest = std::move(h);
    }
    if (!oldest) return false;
    oldest->idle = false;  // not chosen twice
  }
  asio::post(oldest->strand, [h = oldest] {
    if (h->conn) h->conn->set_deadline(Clock::now());
  });
  return true;
}

bool is_transient_accept_error(const boost::system::error_code& ec) {
  namespace e = asio::error;
  return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_descriptors ||
         ec == e::no_buffer_space || ec == e::no_memory || ec == e::network_down || ec == e::network_unreachable ||
         ec == e::host_unreachable || ec == e::try_again || ec == e::would_block || ec == e::timed_out ||
         ec == e::interrupted || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::protocol_error || ec == boost::system::errc::operation_not_permitted;
}

// Returns only when the listener can no longer accept: the error text.
// Close to the cap (above 7/8 of it) each new connection ends the one idle longest, so
// idle clients cannot lock others out. At the cap nothing is accepted: further clients
// wait in the listen backlog (and the kernel turns them away once that is full).
Task<std::string> accept_loop(std::shared_ptr<WebServer::State> st) {
  auto ex = st->acceptor->get_executor();
  const std::size_t crowded = st->max_connections - st->max_connections / 8;
  bool in_trouble = false;
  bool at_cap = false;
  for (;;) {
    if (st->connections.load() >= st->max_connections) {
      if (!at_cap) log::debug(kTarget, "Serving {} connections, the most allowed; new ones wait", st->max_connections);
      at_cap = true;
      co_await runtime::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    at_cap = false;
    auto [ec, socket] = co_await st->acceptor->async_accept(kTuple);
    if (ec) {
      if (!is_transient_accept_error(ec)) co_return fmt::format("accept failed: {}", ec.message());
      // Out of descriptors or memory: say so once, then keep trying at a slow pace.
      if (!in_trouble) log::error(kTarget, "Cannot accept connections for now: {}", ec.message());
      in_trouble = true;
      co_await runtime::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    in_trouble = false;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto now_serving = st->connections.fetch_add(1) + 1;
    runtime::spawn(ex, serve_connection(st, std::move(socket)), std::string(kTarget));
    if (now_serving > crowded) evict_longest_idle(*st);
  }
}

Task<void> run(std::shared_ptr<WebServer::State> st) {
  auto port = bind_listener(*st, co_await asio::this_coro::executor);
  if (!port) {
    log::error(kTarget, "Web server error: {}", port.error());
    co_return;
  }
  st->max_connections =
      st->options.limits.max_connections ? st->options.limits.max_connections : max_connections_for_process();
  log::debug(kTarget, "Web server listening on {}:{}", st->options.address, *port);
  auto error = co_await accept_loop(st);
  log::error(kTarget, "Web server error: {}", error);
}

}  // namespace

void Connection::set_deadline(Clock::time_point when) {
  deadline = when;
  if (when < timer.expiry()) timer.cancel();  // the watchdog re-arms for the earlier time
}

void Connection::set_idle(bool idle) {
  if (!handle) return;
  if (idle && !handle->idle) handle->idle_since = Clock::now().time_since_epoch().count();
  handle->idle = idle;
}

void Connection::close() {
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::size_t max_connections_for(std::uint64_t nofile, std::uint64_t memory) {
  constexpr std::uint64_t kCeiling = 1u << 20;  // RLIM_INFINITY and other huge limits
  nofile = std::min(nofile, kCeiling);
  const std::uint64_t half = nofile / 2;
  const std::uint64_t after_reserve = nofile > kReservedDescriptors ? nofile - kReservedDescriptors : 0;
  const std::uint64_t by_memory = memory / 16 / kConnectionMemory;
  const std::uint64_t cap = std::min({half, after_reserve, by_memory, std::uint64_t{kMaxConnections}});
  return static_cast<std::size_t>(std::max<std::uint64_t>(4, cap));
}

std::size_t max_connections_for_process() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  // Unknown memory: the descriptor limit and the fixed ceiling decide.
  const std::uint64_t memory = pages > 0 && page_size > 0
                                   ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                                   : UINT64_MAX;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return max_connections_for(1024, memory);
  return max_connections_for(rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur, memory);
}

WebServer::WebServer(parts::cc::ModeCell mode, WebServerOptions options)
    : state_(std::make_shared<State>(std::move(mode), std::move(options))) {}

Expected<std::uint16_t, std::string> WebServer::bind(asio::any_io_executor ex) { return bind_listener(*state_, ex); }

Task<void> WebServer::start() const { return run(state_); }

}  // namespace quillon::web_server
