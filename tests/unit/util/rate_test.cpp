// The minimum-rate rule of transfers, on a clock of the test's own.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/rate.hpp"

using namespace quillon::util;
using namespace std::chrono_literals;

namespace {

// Feeds `bytes_at(second)` each second and asks every second; the first second at which the
// meter says "too slow", if any, within `seconds`.
template <class F>
std::optional<int> first_failure(MinimumRate rule, int seconds, F bytes_at) {
  const auto t0 = RateMeter::Clock::time_point{} + 1000h;
  RateMeter meter(rule, t0);
  for (int s = 1; s <= seconds; ++s) {
    meter.add(bytes_at(s));
    if (meter.too_slow(t0 + std::chrono::seconds(s))) return s;
  }
  return std::nullopt;
}

}  // namespace

TEST(RateMeter, FailsOnlyBelowTheRateAveragedOverAWholeWindow) {
  const MinimumRate rule{1024, 60s};
  struct Case {
    std::string what;
    std::function<std::uint64_t(int)> bytes_at;
    std::optional<int> fails_at;
  };
  std::vector<Case> cases = {
      {"silent", [](int) { return 0; }, 60},
      {"a byte every 30 s", [](int s) { return s % 30 == 0 ? 1 : 0; }, 60},
      {"just below the rate", [](int) { return 1023; }, 60},
      {"at the rate", [](int) { return 1024; }, std::nullopt},
      {"fast, with pauses shorter than a window", [](int s) { return s % 50 == 0 ? 100000 : 0; }, std::nullopt},
      // 120 KiB at once covers the first window; after that a window holds nothing.
      {"a burst, then silence", [](int s) { return s == 1 ? 120 * 1024 : 0; }, 65},
      {"fast, then a trickle", [](int s) { return s <= 100 ? 100000 : 10; }, 160},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(first_failure(rule, 600, c.bytes_at), c.fails_at);
  }
}

TEST(RateMeter, RunningTotalsAndRestarts) {
  const auto t0 = RateMeter::Clock::time_point{} + 1000h;
  RateMeter meter({100, 10s}, t0);
  meter.set_total(5000);
  meter.set_total(10);  // a running total never moves back
  EXPECT_EQ(meter.total(), 5000u);
  EXPECT_FALSE(meter.too_slow(t0 + 9s));
  // A restart measures anew: the bytes before it do not count, and a whole window must pass.
  meter.restart(t0 + 9s);
  EXPECT_FALSE(meter.too_slow(t0 + 18s));
  EXPECT_TRUE(meter.too_slow(t0 + 19s));
  EXPECT_EQ(MinimumRate{}.describe(), "less than 1024 bytes/s over 60000 ms");
}
