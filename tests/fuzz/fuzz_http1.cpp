// The local web server's HTTP/1.1 request path on arbitrary client bytes: it answers with
// status lines or closes, and never keeps a connection past its deadlines.
#include <cctype>

#include "web_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::as_text(data, size);
  // Bytes starting like the HTTP/2 preface are that target's business.
  if (bytes.starts_with("PRI ")) return 0;
  const auto ex = fuzz::exchange(bytes, fuzz::keeps_open(bytes));
  FUZZ_CHECK(ex.closed);
  if (!ex.received.empty()) {
    // A status line: "HTTP/1.1 200 ", or "HTTP/1.0 200 " to an HTTP/1.0 request; never the
    // version of a request that is not HTTP/1.x (that one is answered 505 or 400).
    const auto& r = ex.received;
    const auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(r[i])) != 0; };
    FUZZ_CHECK(r.size() >= 13 && (r.starts_with("HTTP/1.1 ") || r.starts_with("HTTP/1.0 ")) && digit(9) && digit(10) &&
               digit(11) && r[12] == ' ');
    if (r.starts_with("HTTP/1.0 ")) FUZZ_CHECK(bytes.find("HTTP/1.0") != std::string_view::npos);
  }
  return 0;
}
