// The local web server's HTTP/2 session (prior knowledge) on arbitrary frames after the
// client preface: it sends its SETTINGS first, and answers or closes, never keeping a
// connection past its deadlines.
#include "web_fuzz.hpp"
#include "web_server/internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string request(quillon::web_server::kH2Preface);
  request.append(fuzz::as_text(data, size));
  const auto ex = fuzz::exchange(request, fuzz::keeps_open(request));
  FUZZ_CHECK(ex.closed);
  if (!ex.received.empty()) {
    // A frame header: 24-bit length, type 4 (SETTINGS), no flags, stream 0.
    FUZZ_CHECK(ex.received.size() >= 9 && ex.received[3] == 4 && ex.received[4] == 0);
  }
  return 0;
}
