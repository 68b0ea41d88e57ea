#pragma once
// RFC 3339 date-times: parsing to an exact instant, and the agent's written forms.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quillon::util {

// An instant as whole seconds since the Unix epoch (UTC) plus nanoseconds (0..999999999).
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const Instant&, const Instant&) = default;
  // Nanoseconds since the epoch; nullopt when that does not fit a signed 64-bit integer.
  std::optional<std::int64_t> unix_nanos() const;
  // Whole microseconds since the epoch, rounded down; nullopt on overflow.
  std::optional<std::int64_t> unix_micros() const;
  static Instant from_unix_micros(std::int64_t micros);
  static Instant now();
};

// "2024-01-02T03:04:05.123456789Z", "...+02:00", fraction optional. Errors are readable.
// The instant must lie in UTC years 0000-9999, as every written form does.
Expected<Instant> parse_rfc3339(std::string_view text);

// UTC, fraction written with the fewest of 3, 6 or 9 digits that hold it exactly (none
// when zero), offset "+00:00": "2024-01-02T03:04:05.120+00:00".
std::string format_rfc3339_utc(Instant t);

}  // namespace quillon::util
