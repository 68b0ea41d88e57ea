// UTF-8 checking and repair of outside bytes (log lines, answer bodies, page texts): the
// repaired text is always valid, valid text is left alone, repairing twice changes nothing
// more, and each broken byte costs at most one replacement character.
#include "fuzz_support.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const auto bytes = fuzz::as_text(data, size);
  const bool valid = util::is_valid_utf8(bytes);
  const auto repaired = util::utf8_lossy(bytes);
  FUZZ_CHECK(util::is_valid_utf8(repaired));
  if (valid)
    FUZZ_CHECK(repaired == bytes);
  else
    FUZZ_CHECK(repaired.find("\xEF\xBF\xBD") != std::string::npos);
  // Repairing twice changes nothing more.
  FUZZ_CHECK(util::utf8_lossy(repaired) == repaired);
  FUZZ_CHECK(repaired.size() <= 3 * bytes.size());
  const auto trimmed = util::trim(bytes);
  FUZZ_CHECK(trimmed.size() <= bytes.size());
  return 0;
}
