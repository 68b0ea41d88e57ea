#pragma once
// HTTP/1.1 client over TCP or TLS. One fresh connection per request; TLS always
// verifies the peer certificate and host name against the system's trusted roots
// (SSL_CERT_FILE is honoured) and sends SNI; TCP keep-alive is on.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"
#include "util/rate.hpp"

namespace quillon::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest answer body http_request reads by default (cloud JSON answers are far smaller).
inline constexpr std::size_t kDefaultBodyLimit = 4 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "DELETE", ...
  std::string url{};           // http:// or https://, used as given (path and query kept)
  Headers headers{};           // sent in this order; Host (unless given) comes first,
                               // Content-Length last when there is a body
  std::optional<std::string> body{};
  // Whole-request limit (resolve + connect + send + receive); none = wait as long as the
  // connection lives (TCP keep-alive notices a vanished peer).
  std::optional<std::chrono::milliseconds> timeout{};
  // Largest body accepted; a larger one (announced or received, chunked or not) fails the
  // request before more than this much is held in memory.
  std::size_t body_limit = kDefaultBodyLimit;
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;  // the whole body (chunked transfer decoded), at most the request's body_limit
  // First header value by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  std::string message;  // readable text: "connection refused", "certificate verify failed", "timed out", ...
};

// Sends one request on a new connection and reads the whole answer. Any status is a
// response; only transport failures (resolve, connect, TLS, time-out, truncated body, a body
// over the limit) are errors.
Task<Expected<HttpResponse, HttpError>> http_request(HttpRequest request);

// Receives one piece of a streamed body; a failure ends the download with its text.
using BodySink = std::function<Task<Status>(std::string_view piece)>;

struct DownloadOptions {
  DownloadOptions() {}
  // The download fails when this long passes without any progress (resolving, connecting,
  // TLS, header or body bytes).
  std::chrono::milliseconds stall_limit = std::chrono::seconds(60);
  // ... and when, once a whole window has passed, the bytes received over the last window
  // (header and body, all redirects) fall below this rate: a peer that trickles fails too.
  util::MinimumRate minimum_rate{};
  // Redirects followed (301, 302, 303, 307, 308 with a Location); one more fails.
  int max_redirects = 10;
};

// GET `url` with the body handed to `sink` piece by piece as it arrives (never held whole
// in memory, no size limit). Redirects are followed as a default HTTP client does, never from
// https to http; the bodies of redirects are not read. Returns the final answer's status and
// headers (its body is empty: it went to the sink).
Task<Expected<HttpResponse, HttpError>> http_download(std::string url, BodySink sink,
                                                      DownloadOptions options = DownloadOptions());

// Cloud base URLs: built-in production values, overridden by CORVANE_API_URL and
// CORVANE_QUEUE_URL (trailing "/" removed).
std::string cloud_api_base_url();
std::string queue_consumer_base_url();

}  // namespace quillon::net
