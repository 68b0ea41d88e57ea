#pragma once
// Sleeping and fixed-period ticking for coroutines.
#include <chrono>

#include "runtime/asio.hpp"

namespace quillon::runtime {

using Clock = std::chrono::steady_clock;

Task<void> sleep_for(Clock::duration d);

// Fixed-period ticks: the first tick completes at once; ticks that fell due while the
// holder was busy complete back to back until the schedule has caught up.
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
