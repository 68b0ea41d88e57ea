#include "util/time.hpp"

#include <limits>

#include <fmt/format.h>

namespace quillon::util {
namespace {
// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  // Division rounded down, so yoe is 0 to 399 for negative years too. An era is 400 years, or
  // 146097 days.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days before a month, with March as 0, are (153 * month + 2) / 5: April gives 31, May 61,
  // January 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01. For 1970-01-01, era is 4, yoe 369,
  // doy 306 and doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Leap days are taken out before dividing by 365: a doe of 135080 gives (135080 - 92 + 3 - 0) /
  // 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts from March, so 10 and 11 are January and February, which fall in the next calendar
  // year; hence the step on y below.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z as seconds since the epoch.
constexpr std::int64_t kFirstSecond = -62'167'219'200;
constexpr std::int64_t kLastSecond = 253'402'300'799;

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned days_in_month(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Takes exactly n ASCII digits, with no sign or space, and fails rather than read past the end.
// After a failure out may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}
}  // namespace

std::optional<std::int64_t> Instant::unix_nanos() const {
  std::int64_t r;
  // Signed 64-bit nanoseconds reach only from about 1677 to 2262, so an instant in year 9999 gives
  // nullopt.
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &r)) return std::nullopt;
  if (__builtin_add_overflow(r, static_cast<std::int64_t>(nanos), &r)) return std::nullopt;
  return r;
}

std::optional<std::int64_t> Instant::unix_micros() const {
  std::int64_t r;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000}, &r)) return std::nullopt;
  // Dropping the sub-microsecond part rounds down before the epoch too, as nanos counts forward:
  // seconds -1 with nanos 999999999 gives -1000000 + 999999 = -1.
  if (__builtin_add_overflow(r, static_cast<std::int64_t>(nanos / 1000), &r)) return std::nullopt;
  return r;
}

Instant Instant::from_unix_micros(std::int64_t micros) {
  std::int64_t s = micros / 1'000'000;
  std::int64_t rem = micros % 1'000'000;
  // Division truncates toward zero, so -1 gives s = 0 and rem = -1; the correction makes that s =
  // -1 and nanos = 999999000.
  if (rem < 0) {
    rem += 1'000'000;
    --s;
  }
  return Instant{s, static_cast<std::uint32_t>(rem * 1000)};
}

Instant Instant::now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return Instant{s, static_cast<std::uint32_t>(rem)};
}

Expected<Instant> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return unexpected("input is not a valid RFC 3339 date");
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return unexpected("input is not a valid RFC 3339 date-time");
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second))
    return unexpected("input is not a valid RFC 3339 time");
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
    return unexpected("input is out of range");
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    std::uint32_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return unexpected("input contains invalid characters");
  }
  if (pos >= s.size()) return unexpected("premature end of input");
  std::int64_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return unexpected("input contains an invalid offset");
    offset = (static_cast<std::int64_t>(oh) * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return unexpected("input contains invalid characters");
  }
  if (pos != s.size()) return unexpected("trailing input");
  // A leap second is folded into the next second's start, as the offset arithmetic allows.
  std::int64_t secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  // Only instants of UTC years 0000-9999 have a written form; an offset or a leap second
  // that moves the time out of them ("0000-01-01T00:00:00+00:30") is refused.
  if (secs < kFirstSecond || secs > kLastSecond) return unexpected("input is out of range");
  return Instant{secs, nanos};
}

std::string format_rfc3339_utc(Instant t) {
  std::int64_t days = t.seconds / 86400;
  std::int64_t rem = t.seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  std::string frac;
  if (t.nanos != 0) {
    if (t.nanos % 1'000'000 == 0)
      frac = fmt::format(".{:03}", t.nanos / 1'000'000);
    else if (t.nanos % 1000 == 0)
      frac = fmt::format(".{:06}", t.nanos / 1000);
    else
      frac = fmt::format(".{:09}", t.nanos);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", y, m, d, rem / 3600, rem / 60 % 60, rem % 60, frac);
}

}  // namespace quillon::util
