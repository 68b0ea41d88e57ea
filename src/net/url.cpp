/*
 * Turns URL text into the separate pieces a connection needs, and escapes single values for form
 * encoding. Parsing checks the scheme, host and port in turn and returns at the first failure, so
 * a caller gets either a complete result or an error text. The two functions share no state.
 */
#include "net/url.hpp"

#include <algorithm>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace quillon::net {

Expected<Url, std::string> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return unexpected("invalid URL: " + parsed.error().message());
  const boost::urls::url_view& u = *parsed;

  Url out;
  out.scheme = std::string(u.scheme());
  // Lower-cased first because the checks below and secure() compare exactly: "HTTPS" must count as
  // "https".
  std::transform(out.scheme.begin(), out.scheme.end(), out.scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (out.scheme != "http" && out.scheme != "https" && out.scheme != "ws" && out.scheme != "wss")
    return unexpected("unsupported URL scheme \"" + out.scheme + "\"");
  if (!u.has_authority() || u.encoded_host().empty()) return unexpected(std::string("URL has no host"));
  if (u.host_type() == boost::urls::host_type::ipvfuture)
    return unexpected(std::string("unsupported host address in URL"));
  if (u.has_userinfo()) return unexpected(std::string("user information in URLs is not supported"));

  // Brackets are removed here but kept in host_header: "[::1]:8080" gives host "::1".
  out.host = u.host_address();
  if (u.has_port() && !u.port().empty()) {
    out.port = std::string(u.port());
    unsigned long number = 0;
    for (char c : out.port) number = number * 10 + static_cast<unsigned long>(c - '0');  // digits only
    // A long digit run may wrap the sum, but the length test rejects it anyway; "65536" fails on
    // range.
    if (out.port.size() > 5 || number == 0 || number > 65535) return unexpected(std::string("invalid port in URL"));
  } else {
    out.port = out.secure() ? "443" : "80";
  }
  out.host_header = std::string(u.encoded_host_and_port());
  out.target = std::string(u.encoded_target());
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, "/");
  return out;
}

std::string form_urlencode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  for (char ch : value) {
    // Unsigned, so the shift below yields an index from 0 to 15: byte 0xE9 becomes "%E9".
    auto c = static_cast<unsigned char>(ch);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace quillon::net
