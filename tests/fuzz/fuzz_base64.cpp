// Base64 decoding of outside text (queue payloads, the WireGuard file): strict decoding
// accepts exactly the canonical encodings, and encoding any bytes decodes back to them.
#include "fuzz_support.hpp"
#include "util/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const auto text = fuzz::as_text(data, size);

  if (auto decoded = util::base64_decode(text)) {
    FUZZ_CHECK(decoded->size() == text.size() / 4 * 3 - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
    FUZZ_CHECK(util::base64_encode(*decoded) == text);
  } else {
    FUZZ_CHECK(!decoded.error().empty());
  }

  const auto encoded = util::base64_encode(text);
  FUZZ_CHECK(encoded.size() == (text.size() + 2) / 3 * 4);
  auto back = util::base64_decode(encoded);
  FUZZ_CHECK(back.has_value() && *back == text);
  return 0;
}
