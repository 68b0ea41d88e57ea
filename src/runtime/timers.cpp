/*
 * Both waits suspend the calling coroutine on a steady timer, so wall-clock changes do not shift
 * them.
 */
#include "runtime/timers.hpp"

namespace quillon::runtime {

Task<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

PeriodicTimer::PeriodicTimer(asio::any_io_executor ex, Clock::duration period)
    : timer_(std::move(ex)), period_(period), next_(Clock::now()) {}

Task<void> PeriodicTimer::tick() {
  if (next_ > Clock::now()) {
    timer_.expires_at(next_);
    co_await timer_.async_wait(asio::use_awaitable);
  }
  // Counts from the due time, not from now, so delays never accumulate.
  next_ += period_;
}

}  // namespace quillon::runtime
