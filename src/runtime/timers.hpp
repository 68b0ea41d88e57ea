#pragma once
// Sleeping and fixed-period ticking for coroutines.
#include <chrono>

#include "runtime/asio.hpp"

namespace quillon::runtime {

using Clock = std::chrono::steady_clock;

Task<void> sleep_for(Clock::duration d);

// How far behind its schedule a PeriodicTimer still catches up tick by tick: after a
// short stall (a few periods: an authentication that ran into its 30 s deadline is 7.5 of
// the online check's 4 s periods) the missed ticks fire back to back as before; after a
// longer one (a deployment holding a lock for minutes) one tick fires at once and the
// schedule starts over from it, instead of hundreds of ticks in a row.
inline constexpr int kCatchUpPeriods = 8;

// When the tick due at `due`, asked for at `now`, fires: at `due` (at once when that has
// passed), or at `now` when the schedule is more than `catch_up_periods` periods behind.
Clock::time_point catch_up_due(Clock::time_point due, Clock::time_point now, Clock::duration period,
                               int catch_up_periods = kCatchUpPeriods);

// Fixed-period ticks: the first tick completes at once; ticks that fell due while the
// holder was busy complete back to back until the schedule has caught up, unless it fell
// behind by more than kCatchUpPeriods periods (see catch_up_due).
class PeriodicTimer {
 public:
  PeriodicTimer(asio::any_io_executor ex, Clock::duration period);
  Task<void> tick();
  Clock::duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Clock::duration period_;
  Clock::time_point next_;
};

}  // namespace quillon::runtime
