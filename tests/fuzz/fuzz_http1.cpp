// The local web server's HTTP/1.1 request path on arbitrary client bytes: it answers with
// HTTP/1.1 responses or closes, and never keeps a connection past its deadlines.
#include "web_fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto bytes = fuzz::as_text(data, size);
  // Bytes starting like the HTTP/2 preface are that target's business.
  if (bytes.starts_with("PRI ")) return 0;
  const auto ex = fuzz::exchange(bytes, fuzz::keeps_open(bytes));
  FUZZ_CHECK(ex.closed);
  if (!ex.received.empty()) {
    FUZZ_CHECK(ex.received.starts_with("HTTP/1.1 "));
    FUZZ_CHECK(ex.received.size() >= 13 && std::isdigit(static_cast<unsigned char>(ex.received[9])) &&
               std::isdigit(static_cast<unsigned char>(ex.received[10])) &&
               std::isdigit(static_cast<unsigned char>(ex.received[11])) && ex.received[12] == ' ');
  }
  return 0;
}
