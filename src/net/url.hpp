#pragma once
// Splitting of http(s) and ws(s) URLs, and form URL encoding of query values.
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quillon::net {

struct Url {
  std::string scheme;       // lower case: "http", "https", "ws" or "wss"
  std::string host;         // name or address to connect to and to check the certificate
                            // against; an IPv6 address without its brackets
  std::string port;         // the URL's port, else 80 (http, ws) or 443 (https, wss)
  std::string host_header;  // host (and ":port" when the URL names one) as written in the URL
  std::string target;       // path and query exactly as written; "/" when the path is empty
  bool secure() const { return scheme == "https" || scheme == "wss"; }
};

// Parses an absolute http, https, ws or wss URL. Any fragment is dropped; nothing is
// re-encoded. The error is a readable text that never repeats the URL (it may hold a token).
Expected<Url, std::string> parse_url(std::string_view text);

// application/x-www-form-urlencoded form of one value: letters, digits and "*-._" stay,
// a space becomes "+", every other byte becomes %XX (upper-case hex).
std::string form_urlencode(std::string_view value);

}  // namespace quillon::net
