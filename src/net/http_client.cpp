#include "net/http_client.hpp"

#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/http.hpp>

#include "net/transport.hpp"
#include "net/url.hpp"
#include "runtime/strand.hpp"

namespace quillon::net {

namespace {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using detail::error_code;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using Result = Expected<HttpResponse, HttpError>;

Result fail(std::string text) { return unexpected(HttpError{std::move(text)}); }

http::request<http::string_body> build_request(const HttpRequest& in, const Url& url) {
  http::request<http::string_body> req;
  req.version(11);
  http::verb verb = http::string_to_verb(in.method);
  if (verb == http::verb::unknown)
    req.method_string(in.method);
  else
    req.method(verb);
  req.target(url.target);

  bool has_host = false;
  for (const auto& [name, value] : in.headers) has_host = has_host || iequals(name, "host");
  if (!has_host) req.set(http::field::host, url.host_header);
  for (const auto& [name, value] : in.headers) req.insert(name, value);
  if (in.body) req.body() = *in.body;
  req.prepare_payload();
  return req;
}

template <class Stream>
Task<Result> exchange(Stream& stream, http::request<http::string_body>& req, SSL* ssl) {
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return fail("sending the request failed: " + detail::describe(wec, ssl));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);  // bundles and other bodies may be far larger than 8 MB
  parser.skip(req.method() == http::verb::head);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)read;
  if (rec) co_return fail("reading the response failed: " + detail::describe(rec, ssl));

  http::response<http::string_body> res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

Task<Result> connect_and_exchange(HttpRequest request, Url url) {
  auto ex = co_await asio::this_coro::executor;
  auto req = build_request(request, url);
  if (!url.secure()) {
    beast::tcp_stream stream(ex);
    if (auto st = co_await detail::connect_tcp(stream, url); !st) co_return fail(st.error());
    auto result = co_await exchange(stream, req, nullptr);
    error_code ignored;
    stream.socket().shutdown(detail::tcp::socket::shutdown_both, ignored);
    co_return result;
  }
  auto ctx = detail::client_tls_context();
  if (!ctx) co_return fail(ctx.error());
  detail::TlsStream stream(ex, **ctx);
  if (auto st = co_await detail::connect_tcp(beast::get_lowest_layer(stream), url); !st) co_return fail(st.error());
  if (auto st = co_await detail::tls_handshake(stream, url); !st) co_return fail(st.error());
  // The whole answer has been read; the connection is dropped without a TLS shutdown.
  co_return co_await exchange(stream, req, stream.native_handle());
}

// Runs on a strand of its own, so the time-out race below never runs two branches at once.
Task<Result> run_request(HttpRequest request) {
  try {
    auto url = parse_url(request.url);
    if (!url) co_return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https")
      co_return fail("unsupported URL scheme \"" + url->scheme + "\" for an HTTP request");
    if (!request.timeout) co_return co_await connect_and_exchange(std::move(request), std::move(*url));

    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, *request.timeout);
    auto timeout = *request.timeout;
    auto outcome = co_await (connect_and_exchange(std::move(request), std::move(*url)) ||
                             timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 1) co_return fail("timed out after " + std::to_string(timeout.count()) + " ms");
    co_return std::move(std::get<0>(outcome));
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v != nullptr && *v != '\0') ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

Task<Expected<HttpResponse, HttpError>> http_request(HttpRequest request) {
  try {
    auto ex = co_await asio::this_coro::executor;
    co_return co_await detail::run_on(runtime::task_strand(ex), run_request(std::move(request)));
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

std::string cloud_api_base_url() { return env_or("CORVANE_API_URL", "https://api.corvane.io"); }

std::string queue_consumer_base_url() {
  return env_or("CORVANE_QUEUE_URL", "wss://queue.corvane.io/ws/v2/consumer");
}

}  // namespace quillon::net
