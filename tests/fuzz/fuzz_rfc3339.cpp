// RFC 3339 parsing of outside time stamps (Docker log lines, cloud answers): an accepted
// time is written in the agent's form and reads back as the same instant.
#include "fuzz_support.hpp"
#include "util/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  const auto text = fuzz::as_text(data, size);
  auto t = util::parse_rfc3339(text);
  if (!t) {
    FUZZ_CHECK(!t.error().empty());
    return 0;
  }
  FUZZ_CHECK(t->nanos < 1'000'000'000u);
  // Accepted times lie in UTC years 0000-9999 (0000-01-01T00:00:00Z..9999-12-31T23:59:59Z),
  // whatever their offset: only those have a written form.
  FUZZ_CHECK(t->seconds >= -62167219200 && t->seconds <= 253402300799);
  const auto written = util::format_rfc3339_utc(*t);
  auto again = util::parse_rfc3339(written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *t);
  if (auto micros = t->unix_micros()) {
    const auto back = util::Instant::from_unix_micros(*micros);
    FUZZ_CHECK(back.seconds == t->seconds && back.nanos == t->nanos / 1000 * 1000);
  }
  if (auto nanos = t->unix_nanos()) FUZZ_CHECK(t->unix_micros().has_value());
  return 0;
}
