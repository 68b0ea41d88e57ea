#pragma once
// Pieces shared by the router, the listener and the two protocol handlers.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/wait_list.hpp"
#include "web_server/web_server.hpp"

namespace quillon::web_server {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Connection;

// What the listener knows of a connection being served: whether it is idle (waiting
// for a request, or an HTTP/2 session with nothing to answer) and since when, so that
// at the connection cap the longest idle one can make room for a newcomer.
struct ConnectionHandle {
  asio::any_io_executor strand;  // the connection's
  Connection* conn = nullptr;    // touched only on `strand`; null once it is gone
  std::atomic<bool> idle{false};
  std::atomic<Clock::rep> idle_since{0};
  std::list<std::weak_ptr<ConnectionHandle>>::iterator entry;  // in State::handles
};

// Lets at most `per_window` lines through in each window of time and counts the rest,
// for one line that reports them: when the window ends, or before the first line of a
// later window, whichever comes first. Thread-safe.
class LineBudget {
 public:
  LineBudget(unsigned per_window, Clock::duration window) : per_window_(per_window), window_(window) {}
  struct Verdict {
    bool write = false;                          // write this line
    std::uint64_t left_out = 0;                  // first write a line counting this many left out
    std::optional<Clock::time_point> report_at;  // have report() called then
  };
  Verdict take(Clock::time_point now);
  // The lines left out and not yet reported (now reported).
  std::uint64_t report();

 private:
  const unsigned per_window_;
  const Clock::duration window_;
  std::mutex m_;
  Clock::time_point window_start_{};
  bool started_ = false;
  unsigned written_ = 0;        // in the current window
  std::uint64_t left_out_ = 0;  // not yet reported
  bool report_due_ = false;     // a report() call is scheduled
};

// At most this many bytes of a request path go into a log line.
inline constexpr std::size_t kLoggedPathBytes = 200;
// `path` cut to at most `max` bytes (not inside a UTF-8 sequence), with "..." and its
// whole length after it when cut.
std::string cut_for_log(std::string_view path, std::size_t max = kLoggedPathBytes);

// One Engine listing for "/apps" and its outcome, which every request waiting on it shares.
struct AppsListing {
  runtime::WaitList done;  // notified once `result` is set
  std::mutex m;            // guards `result`
  std::optional<Expected<std::shared_ptr<const std::string>, std::string>> result;
};

struct WebServer::State {
  State(parts::cc::ModeCell m, WebServerOptions o);

  parts::cc::ModeCell mode;
  WebServerOptions options;
  FileTree tree;
  std::optional<std::string> index_text;  // index.html as text; empty when the tree lacks it

  std::mutex bind_mutex;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::uint16_t bound_port = 0;

  std::size_t max_connections = 0;          // fixed when the server starts
  std::atomic<std::size_t> connections{0};  // being served now
  std::mutex handles_mutex;
  std::list<std::weak_ptr<ConnectionHandle>> handles;
  // "/apps": one Engine listing at a time, shared by every request that comes while it
  // runs (mutable: requests share a const State).
  mutable std::mutex apps_mutex;
  mutable std::shared_ptr<AppsListing> apps_listing;   // under way; null when none is
  mutable std::weak_ptr<const std::string> apps_last;  // the newest answer, while one holds it
  // Bytes of the "/apps" answers held now (being sent, or waiting for a slow client).
  std::shared_ptr<std::atomic<std::size_t>> apps_bytes = std::make_shared<std::atomic<std::size_t>>(0);
  // "File not found" lines: a few a second, then one line counting the rest.
  mutable LineBudget not_found_lines{options.limits.not_found_lines_per_second, std::chrono::seconds(1)};
};

Task<Response> route(std::shared_ptr<const WebServer::State> state, Request request);

// One accepted connection. Everything that touches it runs on the strand of the
// connection's task.
struct Connection {
  Connection(tcp::socket s, asio::any_io_executor strand, const Limits& l)
      : socket(std::move(s)), timer(std::move(strand)), limits(l) {}

  std::shared_ptr<ConnectionHandle> handle;  // set while the listener tracks it
  // Marks the connection idle (evictable) or busy.
  void set_idle(bool idle);

  tcp::socket socket;
  asio::steady_timer timer;  // the single deadline timer of the connection
  Clock::time_point deadline = Clock::time_point::max();
  const Limits& limits;

  // The deadline is absolute: only the protocol handlers move it, at request
  // boundaries, never because bytes arrived.
  void set_deadline(Clock::time_point when);
  void expires_after(Clock::duration d) { set_deadline(Clock::now() + d); }
  void never_expires() { deadline = Clock::time_point::max(); }
  // Closes the socket: every pending operation on it ends with an error.
  void close();
};

// Serves HTTP/1.1 requests (keep-alive) until the peer goes away or a limit is hit.
// `initial` holds bytes already read from the socket.
Task<void> serve_http1(std::shared_ptr<const WebServer::State> state, Connection& conn, std::string initial);

// Serves one HTTP/2 session; `initial` starts with the client preface.
Task<void> serve_http2(std::shared_ptr<const WebServer::State> state, Connection& conn, std::string initial);

inline constexpr std::string_view kH2Preface{"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24};

}  // namespace quillon::web_server
