#pragma once
// HTTP/1.1 client over TCP or TLS. One fresh connection per request; TLS always
// verifies the peer certificate and host name against the system's trusted roots
// (SSL_CERT_FILE is honoured) and sends SNI; TCP keep-alive is on.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";   // "GET", "POST", "DELETE", ...
  std::string url{};            // http:// or https://, used as given (path and query kept)
  Headers headers{};            // sent in this order; Host (unless given) comes first,
                                // Content-Length last when there is a body
  std::optional<std::string> body{};
  // Whole-request limit (resolve + connect + send + receive); none = wait as long as the
  // connection lives (TCP keep-alive notices a vanished peer).
  std::optional<std::chrono::milliseconds> timeout{};
};

struct HttpResponse {
  int status = 0;
  Headers headers;
  std::string body;  // the whole body (chunked transfer decoded), no size limit
  // First header value by case-insensitive name.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  std::string message;  // readable text: "connection refused", "certificate verify failed", "timed out", ...
};

// Sends one request on a new connection and reads the whole answer. Any status is a
// response; only transport failures (resolve, connect, TLS, time-out, truncated body) are errors.
Task<Expected<HttpResponse, HttpError>> http_request(HttpRequest request);

// Cloud base URLs: built-in production values, overridden by CORVANE_API_URL and
// CORVANE_QUEUE_URL (trailing "/" removed).
std::string cloud_api_base_url();
std::string queue_consumer_base_url();

}  // namespace quillon::net
