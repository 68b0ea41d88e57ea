// HTTP/1.1 over Beast: keep-alive, pipelined requests in order, bodies read and
// dropped (the router looks at the path only), bounded header size and time-outs.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "log/log.hpp"
#include "web_server/internal.hpp"

namespace quillon::web_server {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kRouteGrace = std::chrono::seconds(1);
constexpr std::size_t kBodyChunk = 16 * 1024;

bool is_parse_error(const boost::system::error_code& ec) {
  return ec.category() == make_error_code(http::error::bad_target).category() && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_buffer;
}

// An answer to a request that could not be read; the connection closes after it.
Task<void> reject(Connection& conn, unsigned status, std::string_view body) {
  http::response<http::span_body<const char>> res{static_cast<http::status>(status), 11};
  res.body() = {body.data(), body.size()};
  res.keep_alive(false);
  res.prepare_payload();
  conn.expires_after(conn.limits.write_timeout);
  co_await http::async_write(conn.socket, res, kTuple);
}

}  // namespace

Task<void> serve_http1(std::shared_ptr<const WebServer::State> st, Connection& conn, std::string initial) {
  // Holds one request's header (at most header_limit) and what follows it in the same
  // reads; its ceiling bounds the connection's memory whatever the client sends.
  beast::flat_buffer buffer(2 * conn.limits.header_limit + kBodyChunk);
  buffer.commit(asio::buffer_copy(buffer.prepare(initial.size()), asio::buffer(initial)));
  initial = {};
  std::array<char, kBodyChunk> scratch;  // request bodies are read into it and dropped

  // The first request's header deadline started with the connection (the caller set it).
  bool first = true;
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(conn.limits.header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);

    if (!std::exchange(first, false)) conn.expires_after(conn.limits.request_timeout);
    conn.set_idle(true);  // may make room for a newcomer until its header is in
    auto [ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, kTuple);
    conn.set_idle(false);
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
        co_await reject(conn, 431, "Request Header Fields Too Large");
      } else if (is_parse_error(ec)) {
        co_await reject(conn, 400, "Bad Request");
      }
      co_return;
    }

    // Only HTTP/1.x is spoken here (HTTP/2 came with its preface, before this handler);
    // the request's body is not read, the connection closes after the answer.
    if (parser.get().version() / 10 != 1) {
      co_await reject(conn, 505, "HTTP Version Not Supported");
      co_return;
    }

    if (!parser.is_done()) {
      // One deadline for the whole body, however slowly it trickles in.
      const auto body_deadline = Clock::now() + conn.limits.body_timeout;
      if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        conn.set_deadline(std::min(body_deadline, Clock::now() + conn.limits.write_timeout));
        auto [wec, wn] = co_await asio::async_write(conn.socket, asio::buffer(kContinue), kTuple);
        if (wec) co_return;
      }
      conn.set_deadline(body_deadline);
      while (!parser.is_done()) {
        parser.get().body().data = scratch.data();
        parser.get().body().size = scratch.size();
        auto [bec, bn] = co_await http::async_read(conn.socket, buffer, parser, kTuple);
        if (bec == http::error::need_buffer) continue;
        if (bec) {
          if (is_parse_error(bec)) co_await reject(conn, 400, "Bad Request");
          co_return;
        }
      }
    }

    const auto& req = parser.get();
    const bool head = req.method() == http::verb::head;
    const bool keep_alive = req.keep_alive();
    // Answered in HTTP/1.1, or in HTTP/1.0 to an HTTP/1.0 request.
    const unsigned version = req.version() == 10 ? 10 : 11;
    Request request{std::string(req.method_string()), std::string(req.target())};

    // The request is being answered: "/apps" answers 503 at the route deadline; anything
    // still not answered a moment later (a stuck lock) ends the connection.
    conn.expires_after(conn.limits.route_timeout + kRouteGrace);
    Response response = co_await route(st, std::move(request));

    http::response<http::span_body<const char>> res{static_cast<http::status>(response.status), version};
    if (response.content_type) res.set(http::field::content_type, *response.content_type);
    const auto body = response.body();
    res.body() = {body.data(), body.size()};
    res.keep_alive(keep_alive);
    res.prepare_payload();

    conn.expires_after(conn.limits.write_timeout);
    if (head) {
      http::response_serializer<http::span_body<const char>> sr{res};
      auto [wec, wn] = co_await http::async_write_header(conn.socket, sr, kTuple);
      if (wec) co_return;
    } else {
      auto [wec, wn] = co_await http::async_write(conn.socket, res, kTuple);
      if (wec) co_return;
    }
    if (!keep_alive) {
      boost::system::error_code ignored;
      conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

}  // namespace quillon::web_server
