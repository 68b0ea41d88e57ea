/*
 * Turns a host name and a port into TCP endpoints with c-ares, on the caller's executor and
 * without a blocking thread. resolve_host hands its arguments to run_lookup, which settles bad
 * ports, literal addresses and bad names itself and otherwise makes a Lookup and calls init, start
 * and wait in that order. c-ares says which sockets to watch; their readiness and a retry timer
 * call back into it until it delivers a result, which ends the wait. Lookup has no lock, so its
 * handlers must not run at the same time.
 */
#include "net/resolver.hpp"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <ares.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace quillon::net::detail {

namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

// Cancelling a timer is the normal way to end a wait here, so it must come back as a code and not
// as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool library_ready() {
  // A function-local static is initialised once even when several threads arrive together; a
  // failure is remembered for the life of the process.
  static const int rc = ares_library_init(ARES_LIB_INIT_ALL);
  return rc == ARES_SUCCESS;
}

// One lookup on a c-ares resolver of its own. Everything here runs on the executor it was
// made with (the caller's strand): the c-ares calls, the socket waits, the retry timer and
// the callbacks c-ares makes from inside those calls. The resolver is destroyed with the
// lookup, which ends every query and closes every socket it still has.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(asio::any_io_executor ex, Clock::time_point deadline) : ex_(ex), retry_(ex), done_(ex, deadline) {}

  // c-ares holds `this` as its callback argument, so the object must stay at one address.
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  ~Lookup() {
    // The descriptors leave the reactor before ares_destroy closes them; otherwise the reactor
    // could keep a number the system hands out again. A query still pending gets its on_result
    // call from inside ares_destroy, and the timers it cancels are still alive because members are
    // destroyed after this body.
    for (auto& [fd, socket] : sockets_) socket->forget();
    sockets_.clear();
    if (channel_ != nullptr) ares_destroy(channel_);  // the callbacks it makes find nothing left to do
    if (result_ != nullptr) ares_freeaddrinfo(result_);
  }

  // An empty text when the resolver is ready.
  std::string init(const LookupOptions& options) {
    ares_options o{};
    // c-ares reads only the option fields whose bit is in the mask, so each field set below adds
    // its own.
    int mask = ARES_OPT_SOCK_STATE_CB;
    o.sock_state_cb = &Lookup::on_socket_state;
    o.sock_state_cb_data = this;
    if (!options.resolv_conf.empty()) {
      o.resolvconf_path = const_cast<char*>(options.resolv_conf.c_str());
      mask |= ARES_OPT_RESOLVCONF;
    }
    if (options.dns_port != 0) {
      o.udp_port = options.dns_port;
      o.tcp_port = options.dns_port;
      mask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
    }
    const int rc = ares_init_options(&channel_, &o, mask);
    if (rc != ARES_SUCCESS) {
      // The destructor tests for null, so it will not destroy a channel that was never set up.
      channel_ = nullptr;
      return ares_strerror(rc);
    }
    return {};
  }

  void start(const std::string& host, const std::string& port, bool hosts_from_environment) {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = ARES_AI_NUMERICSERV | (hosts_from_environment ? ARES_AI_ENVHOSTS : 0);
    // on_result can run before this call returns, for instance for a name found in the hosts file.
    // `finished_` is then already set, and arm_retry does nothing.
    ares_getaddrinfo(channel_, host.c_str(), port.c_str(), &hints, &Lookup::on_result, this);
    arm_retry();
  }

  // Until the answer, the deadline, or the caller's cancellation.
  Task<void> wait() {
    // An answer that came during start() cancelled `done_` before anyone waited on it; without
    // this test the wait would last until the deadline.
    if (finished_) co_return;
    // The code is not needed: the caller learns from finished() whether an answer or something
    // else ended the wait.
    auto [ec] = co_await done_.async_wait(use_tuple);
    (void)ec;
  }

  bool finished() const { return finished_; }
  int status() const { return status_; }
  const ares_addrinfo* result() const { return result_; }

 private:
  // One socket of the resolver, watched for what c-ares wants of it. The descriptor is
  // c-ares's: it is released from the reactor, never closed here.
  struct Watched {
    Watched(asio::any_io_executor ex, int fd, unsigned long gen) : descriptor(ex), generation(gen) {
      error_code ec;
      descriptor.assign(fd, ec);
      assigned = !ec;
    }
    void forget() {
      if (!assigned) return;
      error_code ignored;
      descriptor.cancel(ignored);
      // Gives up the descriptor without closing it; the destructor of stream_descriptor would
      // otherwise close a socket that c-ares still owns.
      descriptor.release();
      assigned = false;
    }
    asio::posix::stream_descriptor descriptor;
    unsigned long generation;
    bool assigned = false;
    // The `want_` flags hold what c-ares last asked for, the other two whether a wait is
    // outstanding, so that arm never starts a second one for the same direction.
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
  };

  static void on_socket_state(void* data, ares_socket_t fd, int readable, int writable) {
    static_cast<Lookup*>(data)->socket_state(fd, readable != 0, writable != 0);
  }

  static void on_result(void* arg, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* self = static_cast<Lookup*>(arg);
    // Once finished, a further result has no owner, so it is freed on the spot.
    if (self->finished_) {
      if (result != nullptr) ares_freeaddrinfo(result);
      return;
    }
    self->finished_ = true;
    self->status_ = status;
    // Takes ownership; the destructor frees it.
    self->result_ = result;
    self->retry_.cancel();
    self->done_.cancel();
  }

  void socket_state(int fd, bool readable, bool writable) {
    auto it = sockets_.find(fd);
    if (!readable && !writable) {  // c-ares closes the socket next
      if (it != sockets_.end()) {
        // Must happen before this callback returns, while the descriptor is still open.
        it->second->forget();
        sockets_.erase(it);
      }
      return;
    }
    // The generation tells apart two sockets that got the same number. If descriptor 7 closes as
    // generation 1 and opens again as 2, a late handler of the first still carries 1, and ready()
    // drops it.
    if (it == sockets_.end()) it = sockets_.emplace(fd, std::make_unique<Watched>(ex_, fd, ++generations_)).first;
    it->second->want_read = readable;
    it->second->want_write = writable;
    arm(fd, *it->second);
  }

  void arm(int fd, Watched& w) {
    if (!w.assigned) return;  // the reactor refused it: the retry timer still ends the query
    using Wait = asio::posix::descriptor_base::wait_type;
    if (w.want_read && !w.reading) {
      w.reading = true;
      // Captures a weak pointer and plain values because the handler can run after the lookup or
      // this entry is gone. weak_from_this works only if a shared_ptr owns the Lookup, so that has
      // to exist before start().
      w.descriptor.async_wait(Wait::wait_read, [weak = weak_from_this(), fd, gen = w.generation](error_code ec) {
        if (auto self = weak.lock()) self->ready(fd, gen, true, ec);
      });
    }
    if (w.want_write && !w.writing) {
      w.writing = true;
      w.descriptor.async_wait(Wait::wait_write, [weak = weak_from_this(), fd, gen = w.generation](error_code ec) {
        if (auto self = weak.lock()) self->ready(fd, gen, false, ec);
      });
    }
  }

  void ready(int fd, unsigned long generation, bool read, const error_code& ec) {
    auto it = sockets_.find(fd);
    if (it == sockets_.end() || it->second->generation != generation) return;  // closed meanwhile
    (read ? it->second->reading : it->second->writing) = false;
    if (ec == asio::error::operation_aborted || finished_) return;
    // Only the ready direction gets the descriptor; ARES_SOCKET_BAD leaves the other out.
    ares_process_fd(channel_, read ? fd : ARES_SOCKET_BAD, read ? ARES_SOCKET_BAD : fd);
    // That call can close this socket or open others through socket_state, so the old iterator may
    // be dangling. A wait fires once, so a socket still present is armed again.
    it = sockets_.find(fd);
    if (it != sockets_.end() && it->second->generation == generation) arm(fd, *it->second);
    arm_retry();
  }

  // c-ares's own time-outs (a server that does not answer is asked again, the next one tried).
  void arm_retry() {
    if (finished_ || channel_ == nullptr) return;
    timeval tv{};
    // With no upper bound given, null means that no query is waiting for a time-out.
    if (ares_timeout(channel_, nullptr, &tv) == nullptr) {
      retry_.cancel();
      return;
    }
    // Setting a new expiry also cancels the earlier wait, whose handler then sees an error and
    // stops. 1 s and 500000 µs wait 1.5 s.
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([weak = weak_from_this()](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->finished_) return;
      // With no socket named, c-ares handles only the queries whose time is up.
      ares_process_fd(self->channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->arm_retry();
    });
  }

  asio::any_io_executor ex_;
  asio::steady_timer retry_;
  asio::steady_timer done_;  // expires at the deadline; cancelled by the answer
  ares_channel channel_ = nullptr;
  std::map<int, std::unique_ptr<Watched>> sockets_;
  unsigned long generations_ = 0;
  bool finished_ = false;
  int status_ = ARES_ETIMEOUT;
  ares_addrinfo* result_ = nullptr;
};

Endpoints endpoints_of(const ares_addrinfo* info, unsigned short port) {
  Endpoints out;
  // Keeps the order c-ares gives; a null `info` yields an empty list, and entries of another
  // family or with too short an address are skipped.
  for (const ares_addrinfo_node* n = info != nullptr ? info->nodes : nullptr; n != nullptr; n = n->ai_next) {
    if (n->ai_addr == nullptr) continue;
    if (n->ai_family == AF_INET && n->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in))) {
      sockaddr_in a{};
      std::memcpy(&a, n->ai_addr, sizeof a);
      out.emplace_back(asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), port);
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= static_cast<ares_socklen_t>(sizeof(sockaddr_in6))) {
      sockaddr_in6 a{};
      std::memcpy(&a, n->ai_addr, sizeof a);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), a.sin6_addr.s6_addr, bytes.size());
      // The scope id is kept because a link-local address cannot be reached without its interface.
      out.emplace_back(asio::ip::address_v6(bytes, a.sin6_scope_id), port);
    }
  }
  return out;
}

std::optional<unsigned short> numeric_port(const std::string& port) {
  // At most five digits keep `n` at 99999 or below, so it cannot overflow. "443" gives 443,
  // "70000" fails the range test, and "+80" fails on its sign.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned long n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned long>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<unsigned short>(n);
}

// The options travel as separate values: GCC 12 mishandles an aggregate passed by value into
// a coroutine.
Task<Expected<Endpoints, std::string>> run_lookup(std::string host, std::string port,
                                                  std::optional<Clock::time_point> deadline, std::string resolv_conf,
                                                  unsigned short dns_port, bool hosts_from_environment) {
  LookupOptions options;
  options.resolv_conf = std::move(resolv_conf);
  options.dns_port = dns_port;
  options.hosts_from_environment = hosts_from_environment;
  const std::string failed = "cannot resolve " + host + ": ";
  auto number = numeric_port(port);
  if (!number) co_return unexpected(failed + "invalid port");
  error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  if (!ec) co_return Endpoints{tcp::endpoint(address, *number)};
  // start() passes the name as a C string, which would end at an embedded NUL and look up a
  // different, shorter name.
  if (host.empty() || host.find('\0') != std::string::npos) co_return unexpected(failed + "invalid host name");
  if (deadline && Clock::now() >= *deadline) co_return unexpected(failed + "timed out");
  if (!library_ready()) co_return unexpected(failed + "the resolver library did not start");

  auto ex = co_await asio::this_coro::executor;
  // The largest time point stands for no deadline, leaving only the answer or a cancellation to
  // end the wait.
  auto lookup = std::make_shared<Lookup>(ex, deadline.value_or(Clock::time_point::max()));
  if (auto why = lookup->init(options); !why.empty()) co_return unexpected(failed + why);
  lookup->start(host, port, options.hosts_from_environment);
  co_await lookup->wait();
  // Covers the deadline and a cancelled wait alike; when c-ares itself gives up, that is a
  // finished lookup with an error status, reported below.
  if (!lookup->finished()) co_return unexpected(failed + "timed out");
  if (lookup->status() != ARES_SUCCESS) co_return unexpected(failed + ares_strerror(lookup->status()));
  auto found = endpoints_of(lookup->result(), *number);
  if (found.empty()) co_return unexpected(failed + "no address");
  co_return found;
}

}  // namespace

Task<Expected<Endpoints, std::string>> resolve_host(std::string host, std::string port,
                                                    std::optional<Clock::time_point> deadline,
                                                    const LookupOptions& options) {
  // Not a coroutine itself: the options are copied out before it returns, so the caller's object
  // need not outlive the await.
  return run_lookup(std::move(host), std::move(port), deadline, options.resolv_conf, options.dns_port,
                    options.hosts_from_environment);
}

Task<Expected<Endpoints, std::string>> resolve_host(std::string host, std::string port,
                                                    std::optional<Clock::time_point> deadline) {
  return run_lookup(std::move(host), std::move(port), deadline, std::string(), 0, false);
}

}  // namespace quillon::net::detail
