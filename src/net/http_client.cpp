/*
 * Sends HTTP/1.1 requests over a fresh TCP or TLS connection and either collects the answer in
 * memory or streams it to a sink while following redirects. Both public entry points go through
 * on_own_strand, which runs the work on a separate strand and turns a cancelled failure back into
 * an exception. An in-memory request passes from run_request to connect_and_exchange to exchange;
 * a download passes from run_download through follow_redirects and connect_and_stream to
 * stream_exchange, in a race with a watchdog. The two sides of that race share one Progress object
 * without a lock, which relies on their running on the same strand.
 */
#include "net/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/system/system_error.hpp>

#include "net/transport.hpp"
#include "net/url.hpp"
#include "runtime/deadline.hpp"
#include "runtime/run_on.hpp"
#include "runtime/strand.hpp"

namespace quillon::net {

namespace {

namespace http = boost::beast::http;
namespace beast = boost::beast;
using detail::error_code;

// Awaited operations return their error code as the first tuple element instead of throwing, so
// each step can word its own failure.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Folds only ASCII A to Z, so the result does not depend on the process locale; other bytes must
// match exactly.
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
  // An unlisted method gives verb::unknown, which method() rejects with an exception, so such a
  // method is sent by its own text instead.
  http::verb verb = http::string_to_verb(in.method);
  if (verb == http::verb::unknown)
    req.method_string(in.method);
  else
    req.method(verb);
  req.target(url.target);

  // A caller's own Host, in any letter case, suppresses the default one, so the request never
  // carries both.
  bool has_host = false;
  for (const auto& [name, value] : in.headers) has_host = has_host || iequals(name, "host");
  if (!has_host) req.set(http::field::host, url.host_header);
  // insert keeps repeated names as separate fields, where set would leave only the last value.
  for (const auto& [name, value] : in.headers) req.insert(name, value);
  if (in.body) req.body() = *in.body;
  // Has to follow the body assignment, because Content-Length is computed from it: a 12-byte body
  // gives 12, and a GET without a body gets no such field.
  req.prepare_payload();
  return req;
}

std::string body_limit_text(std::size_t limit) {
  return "the response body is larger than the limit of " + std::to_string(limit) + " bytes";
}

template <class Stream>
Task<Result> exchange(Stream& stream, http::request<http::string_body>& req, SSL* ssl, std::size_t body_limit) {
  // The request is held by reference, so it must stay in the caller's frame until the write
  // completes. `ssl` is null on a plain stream and serves only to describe errors.
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return fail("sending the request failed: " + detail::describe(wec, ssl));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Checked against an announced Content-Length before anything is reserved, and against
  // the bytes received for a chunked or unannounced body.
  parser.body_limit(static_cast<std::uint64_t>(body_limit));
  // An answer to HEAD may announce a Content-Length but carries no body; without this the parser
  // would wait for bytes that never come.
  parser.skip(req.method() == http::verb::head);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, use_tuple);
  (void)read;
  // Tested ahead of the general error so that the message names the limit.
  if (rec == http::error::body_limit) co_return fail(body_limit_text(body_limit));
  if (rec) co_return fail("reading the response failed: " + detail::describe(rec, ssl));

  http::response<http::string_body> res = parser.release();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  // Field names and values are views into `res`, hence the copies. Repeated fields such as
  // Set-Cookie stay separate entries, in the order received.
  for (const auto& field : res) out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = std::move(res.body());
  co_return out;
}

// `deadline` ends the name lookup with the request (the caller's time-out race ends the rest).
Task<Result> connect_and_exchange(HttpRequest request, Url url,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto req = build_request(request, url);
  const std::size_t limit = request.body_limit;
  if (!url.secure()) {
    beast::tcp_stream stream(ex);
    if (auto st = co_await detail::connect_tcp(stream, url, deadline); !st) co_return fail(st.error());
    auto result = co_await exchange(stream, req, nullptr, limit);
    error_code ignored;
    // The result is settled by now, so an error here, such as a peer that has already closed, does
    // not change it.
    stream.socket().shutdown(detail::tcp::socket::shutdown_both, ignored);
    co_return result;
  }
  auto ctx = detail::client_tls_context();
  if (!ctx) co_return fail(ctx.error());
  detail::TlsStream stream(ex, **ctx);
  // TCP is connected on the layer beneath TLS; the handshake then runs on the whole stream and
  // must succeed before any part of the request is written.
  if (auto st = co_await detail::connect_tcp(beast::get_lowest_layer(stream), url, deadline); !st)
    co_return fail(st.error());
  if (auto st = co_await detail::tls_handshake(stream, url); !st) co_return fail(st.error());
  // The whole answer has been read; the connection is dropped without a TLS shutdown.
  co_return co_await exchange(stream, req, stream.native_handle(), limit);
}

// Runs on a strand of its own, so the time-out race below never runs two branches at once.
Task<Result> run_request(HttpRequest request) {
  try {
    auto url = parse_url(request.url);
    if (!url) co_return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https")
      co_return fail("unsupported URL scheme \"" + url->scheme + "\" for an HTTP request");
    if (!request.timeout) co_return co_await connect_and_exchange(std::move(request), std::move(*url), std::nullopt);

    // Copied out before `request` is moved below, since the time-out message still needs it: 1500
    // ms gives "timed out after 1500 ms".
    auto timeout = *request.timeout;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto outcome =
        co_await runtime::with_deadline(connect_and_exchange(std::move(request), std::move(*url), deadline), timeout);
    // An empty outcome means the time ran out; a request that failed in time is a filled outcome
    // holding its own error.
    if (!outcome) co_return fail("timed out after " + std::to_string(timeout.count()) + " ms");
    co_return std::move(*outcome);
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

// ---------------------------------------------------------------------------
// Streamed downloads

constexpr std::size_t kDownloadPiece = 256 * 1024;

// When the download last moved on and how many bytes it has read; the watchdog ends it
// once the last progress is too long ago or the bytes come too slowly.
struct Progress {
  explicit Progress(util::MinimumRate rule) : meter(rule, std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  util::RateMeter meter;
  // Marks progress that has no byte count, such as a finished connect, a handshake or a sink call.
  void touch() { last = std::chrono::steady_clock::now(); }
  // A count of zero leaves `last` alone, so a read that fails empty-handed is not progress;
  // callers call touch() once they know a step succeeded.
  void received(std::size_t bytes) {
    meter.add(bytes);
    if (bytes > 0) touch();
  }
};

// Completes with the reason once `limit` has passed without progress or the transfer falls
// below its minimum rate.
Task<std::string> download_watchdog(Progress& progress, std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // One reading of the clock serves both tests and the next wake-up, so they cannot disagree.
    const auto now = std::chrono::steady_clock::now();
    if (now >= progress.last + limit) co_return "no progress for " + std::to_string(limit.count()) + " ms";
    if (progress.meter.too_slow(now)) co_return "the transfer was too slow: " + progress.meter.rule().describe();
    // Sleeps until the stall is due or the next rate check, whichever is sooner. With a limit of
    // 60 s, progress at 10 s and now 20 s, the stall is due at 70 s; a step of 5 s would wake it
    // at 25 s instead. Progress does not wake the timer: the loop reads `last` again after each
    // sleep.
    timer.expires_at(std::min(progress.last + limit, now + progress.meter.step()));
    auto [ec] = co_await timer.async_wait(use_tuple);
    if (ec) co_return std::string();  // cancelled: the download ended first
  }
}

// Other 3xx answers, such as 300 and 304, are not followed and reach the caller as final answers.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The URL a Location value names, relative to `base` (absolute, scheme-relative,
// absolute-path or relative-path references).
std::string resolve_location(const Url& base, std::string_view location) {
  auto is_scheme_char = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
  };
  // A colon marks an absolute URL only if the text before it reads as a scheme: "mailto:x" is
  // returned as it is, while "/a:b" and "x/y:z" are relative because a slash is no scheme
  // character, and "12:30" because it starts with a digit.
  const auto colon = location.find(':');
  if (colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(location[0])) &&
      std::all_of(location.begin(), location.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    return std::string(location);
  const std::string origin = base.scheme + "://" + base.host_header;
  // Must precede the single-slash test, which would match too and keep the old host.
  if (location.starts_with("//")) return base.scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  // Drops query and fragment; with neither present, find_first_of gives npos and the whole target
  // is kept.
  std::string path = base.target.substr(0, base.target.find_first_of("?#"));
  // Such references keep the last path segment: "?p=2" against "/a/b?x=1" gives "/a/b?p=2".
  if (location.empty() || location.starts_with("?")) return origin + path + std::string(location);
  // Keeps everything up to the last slash: "d" against "/a/b/c?x=1" gives "/a/b/d". Without a
  // slash rfind returns npos, npos + 1 wraps to 0, and the empty path becomes "/" below.
  path = path.substr(0, path.rfind('/') + 1);
  if (path.empty()) path = "/";
  return origin + path + std::string(location);
}

// One GET on `stream` (connected): the header is read, then, unless the answer is a
// redirect to follow, the body goes to the sink piece by piece.
template <class Stream>
Task<Result> stream_exchange(Stream& stream, http::request<http::string_body>& req, SSL* ssl, const BodySink& sink,
                             Progress& progress) {
  auto [wec, written] = co_await http::async_write(stream, req, use_tuple);
  (void)written;
  if (wec) co_return fail("sending the request failed: " + detail::describe(wec, ssl));
  progress.touch();

  beast::flat_buffer buffer;
  http::response_parser<http::buffer_body> parser;
  parser.body_limit(boost::none);  // the body is never held: the sink takes it piece by piece
  // The header is read on its own so that the status can decide whether the sink sees the body at
  // all.
  auto [hec, hread] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  progress.received(hread);
  if (hec) co_return fail("reading the response failed: " + detail::describe(hec, ssl));
  progress.touch();

  HttpResponse out;
  out.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get())
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  // The body stays unread, which is harmless because the connection is not used again. A redirect
  // status without a Location goes on, and its body reaches the sink like any other.
  if (is_redirect(out.status) && out.header("location")) co_return out;

  std::vector<char> piece(kDownloadPiece);
  while (!parser.is_done()) {
    // The parser moves `data` forward and lowers `size` as it fills the piece, so both are set
    // afresh before each read.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    // One read at a time, so every arriving byte counts as progress.
    auto [rec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    progress.received(n);
    // need_buffer only says that the piece is full; the rest of the body follows in the next
    // round.
    if (rec == http::error::need_buffer) rec = {};
    if (rec) co_return fail("reading the response failed: " + detail::describe(rec, ssl));
    progress.touch();
    // `size` now holds the room left: 262144 less 262000 means 144 bytes arrived.
    const std::size_t got = piece.size() - parser.get().body().size;
    // A read can bring only chunk framing; the sink is not called with an empty piece.
    if (got == 0) continue;
    // The next read waits for the sink, so a slow sink slows the transfer, and the stall limit
    // keeps running meanwhile. The view is into `piece`, which the next round overwrites, so the
    // sink must not keep it.
    if (auto st = co_await sink(std::string_view(piece.data(), got)); !st) co_return fail(st.error());
    progress.touch();
  }
  co_return out;
}

Task<Result> connect_and_stream(const Url& url, const BodySink& sink, Progress& progress) {
  auto ex = co_await asio::this_coro::executor;
  // A default request is a GET without extra headers. Its `url` stays empty because build_request
  // takes target and host from the parsed Url.
  HttpRequest request;
  auto req = build_request(request, url);
  if (!url.secure()) {
    beast::tcp_stream stream(ex);
    // No deadline is passed: the watchdog bounds this step. Progress is marked only after it, so
    // lookup and connect together have to fit into one stall limit.
    if (auto st = co_await detail::connect_tcp(stream, url); !st) co_return fail(st.error());
    progress.touch();
    auto result = co_await stream_exchange(stream, req, nullptr, sink, progress);
    error_code ignored;
    stream.socket().shutdown(detail::tcp::socket::shutdown_both, ignored);
    co_return result;
  }
  auto ctx = detail::client_tls_context();
  if (!ctx) co_return fail(ctx.error());
  detail::TlsStream stream(ex, **ctx);
  if (auto st = co_await detail::connect_tcp(beast::get_lowest_layer(stream), url); !st) co_return fail(st.error());
  progress.touch();
  if (auto st = co_await detail::tls_handshake(stream, url); !st) co_return fail(st.error());
  progress.touch();
  co_return co_await stream_exchange(stream, req, stream.native_handle(), sink, progress);
}

// The whole chain of requests, redirects followed.
Task<Result> follow_redirects(std::string first_url, BodySink sink, int max_redirects, Progress& progress) {
  std::string current = std::move(first_url);
  // `redirects` counts those already followed. With a maximum of 10, the eleventh redirect arrives
  // when it is 10 and fails.
  for (int redirects = 0;; ++redirects) {
    auto url = parse_url(current);
    if (!url) co_return fail(url.error());
    if (url->scheme != "http" && url->scheme != "https")
      co_return fail("unsupported URL scheme \"" + url->scheme + "\" for an HTTP request");
    auto response = co_await connect_and_stream(*url, sink, progress);
    if (!response) co_return response;
    auto location = response->header("location");
    // Must stay the same test as in stream_exchange, which leaves the body of a followed redirect
    // unread. If the two differed, the caller could get an answer whose body never reached the
    // sink, or the sink could get a redirect's page ahead of the real content.
    if (!is_redirect(response->status) || !location) co_return response;
    if (redirects >= max_redirects)
      co_return fail("too many redirects (more than " + std::to_string(max_redirects) + ")");
    std::string next = resolve_location(*url, *location);
    // Parsed here as well as at the top of the loop, so that the error says a redirect led to the
    // bad URL.
    auto next_url = parse_url(next);
    if (!next_url) co_return fail("redirect to an invalid URL: " + next_url.error());
    if (next_url->scheme != "http" && next_url->scheme != "https")
      co_return fail("redirect to an invalid URL: unsupported URL scheme \"" + next_url->scheme + "\"");
    // Compares with the hop just made, not with the first URL: http to https is followed, but a
    // further step back to http is refused.
    if (url->scheme == "https" && next_url->scheme == "http") co_return fail("redirect from https to http refused");
    current = std::move(next);
  }
}

// Runs on a strand of its own, like run_request.
Task<Result> run_download(std::string url, BodySink sink, DownloadOptions options) {
  try {
    using namespace asio::experimental::awaitable_operators;
    // Both branches hold a reference to this object. It outlives them because the || below resumes
    // only after both have ended, the loser by cancellation.
    Progress progress(options.minimum_rate);
    auto outcome = co_await (follow_redirects(std::move(url), std::move(sink), options.max_redirects, progress) ||
                             download_watchdog(progress, options.stall_limit));
    // Index 1 means the watchdog returned first and its text becomes the error; index 0 is the
    // download's own result, which may itself be a failure.
    if (outcome.index() == 1) co_return fail(std::move(std::get<1>(outcome)));
    co_return std::move(std::get<0>(outcome));
  } catch (const std::exception& e) {
    co_return fail(std::string("request failed: ") + e.what());
  }
}

// A variable that is set but empty counts as unset. Trailing slashes come off the fallback too, so
// callers can append a path starting with "/".
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v != nullptr && *v != '\0') ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Gives a copy, so the value stays good after the response is moved or changed.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

namespace {
// Runs one exchange on a strand of its own and gives its outcome to the caller. A request
// given up because its caller was cancelled ends the caller as cancellation does everywhere
// in the agent (operation_aborted), not as a failed request: callers log failed requests as
// errors, and a task being stopped has none to report.
Task<Expected<HttpResponse, HttpError>> on_own_strand(Task<Expected<HttpResponse, HttpError>> exchange) {
  // Filled by the run or by the catch block before it is dereferenced. The exception is only
  // recorded there, because co_await is not allowed inside a handler and the cancellation state
  // has to be awaited.
  std::optional<Expected<HttpResponse, HttpError>> result;
  try {
    auto ex = co_await asio::this_coro::executor;
    result = co_await runtime::run_on(runtime::task_strand(ex), std::move(exchange));
  } catch (const std::exception& e) {
    result = fail(std::string("request failed: ") + e.what());
  }
  // Only a failure is checked for cancellation; an exchange that succeeded is returned even if a
  // cancellation arrived meanwhile.
  if (!*result) {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
      throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::move(*result);
}
}  // namespace

Task<Expected<HttpResponse, HttpError>> http_request(HttpRequest request) {
  return on_own_strand(run_request(std::move(request)));
}

Task<Expected<HttpResponse, HttpError>> http_download(std::string url, BodySink sink, DownloadOptions options) {
  return on_own_strand(run_download(std::move(url), std::move(sink), options));
}

// The environment is read on each call, so nothing is cached between calls.
std::string cloud_api_base_url() { return env_or("CORVANE_API_URL", "https://api.corvane.io"); }

std::string queue_consumer_base_url() { return env_or("CORVANE_QUEUE_URL", "wss://queue.corvane.io/ws/v2/consumer"); }

}  // namespace quillon::net
