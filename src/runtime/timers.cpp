/*
 * Suspends coroutines on steady-clock timers, either once or on a schedule whose next due time is
 * kept between ticks.
 */
#include "runtime/timers.hpp"

namespace quillon::runtime {

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

Clock::time_point catch_up_due(Clock::time_point due, Clock::time_point now, Clock::duration period,
                               int catch_up_periods) {
  // With a 4 s period and 8 periods, 32 s late still catches up, 33 s restarts from `now`.
  if (now > due && now - due > period * catch_up_periods) return now;
  return due;
}

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {}

Task<void> PeriodicTimer::tick() {
  next_ = catch_up_due(next_, Clock::now(), period_);
  if (next_ > Clock::now()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // Counted from the due time, so lateness does not accumulate.
  next_ += period_;
}

}  // namespace quillon::runtime
