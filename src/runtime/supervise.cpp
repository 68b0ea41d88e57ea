/*
 * Keeps a long-lived coroutine running by making a new task whenever the last one ends, with a
 * growing pause between starts. Each pass of the loop times the run, sorts its end into
 * cancellation, an accepted return or a restart, then takes the pause from Backoff. The detached
 * form hands that same loop to spawn.
 */
#include "runtime/supervise.hpp"

#include <algorithm>
#include <exception>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"

namespace quillon::runtime {

// Returns the stored delay and doubles it for next time: with 5 s and 60 s the results run 5, 10,
// 20, 40, 60, 60.
Backoff::Duration Backoff::next() {
  Duration now = next_;
  next_ = std::min(most_, next_ * 2);
  return now;
}

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// True when the coroutine awaiting this has been asked to stop (not merely a task of its
// own that ended with operation_aborted).
Task<bool> cancelled_here() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Task<void> supervise(std::string name, TaskFactory make, std::string target, SuperviseOptions options) {
  using Clock = std::chrono::steady_clock;
  Backoff backoff(options.first_backoff, options.max_backoff);
  for (;;) {
    const auto began = Clock::now();
    // Kept outside the handler because co_await is not allowed inside a catch block.
    std::exception_ptr failure;
    try {
      co_await make();
    } catch (...) {
      failure = std::current_exception();
    }
    // Cancellation is checked before the restart rules, so a cancelled supervisor never starts
    // another task.
    if (co_await cancelled_here()) {
      if (failure) std::rethrow_exception(failure);
      co_return;
    }
    if (!failure && !options.restart_on_return) co_return;
    if (Clock::now() - began >= options.settled_after) backoff.reset();
    const auto delay = backoff.next();
    if (failure)
      log::error(target, "{} ended with an error: {}; starting it again in {} s", name, describe_exception(failure),
                 seconds(delay));
    else
      log::warn(target, "{} ended; starting it again in {} s", name, seconds(delay));
    co_await sleep_for(delay);
  }
}

void spawn_supervised(asio::any_io_executor ex, std::string name, TaskFactory make, std::string target,
                      SuperviseOptions options) {
  // Copied first because the order in which arguments are evaluated is unspecified, and
  // supervise() takes `target` by move.
  std::string task_target = target;
  spawn(std::move(ex), supervise(std::move(name), std::move(make), std::move(target), options), std::move(task_target));
}

}  // namespace quillon::runtime
