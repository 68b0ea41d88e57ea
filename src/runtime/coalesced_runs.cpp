#include "runtime/coalesced_runs.hpp"

#include <exception>

#include "log/log.hpp"
#include "runtime/runtime.hpp"

namespace quillon::runtime {

CoalescedRuns::CoalescedRuns(Job job, std::string target) : state_(std::make_shared<State>()) {
  state_->job = std::move(job);
  state_->target = std::move(target);
}

CoalescedRuns::Triggered CoalescedRuns::trigger(const asio::any_io_executor& ex) {
  {
    std::lock_guard lk(state_->m);
    if (state_->running) {
      if (state_->waiting) return Triggered::Merged;
      state_->waiting = true;
      return Triggered::Queued;
    }
    state_->running = true;
  }
  spawn(ex, run_all(state_), state_->target);
  return Triggered::Started;
}

Task<void> CoalescedRuns::run_all(std::shared_ptr<State> state) {
  for (;;) {
    try {
      co_await state->job();
    } catch (...) {
      // A failed run must not leave `running` set, or no run would ever start again.
      log::error(state->target, "A run ended with an error: {}", describe_exception(std::current_exception()));
    }
    std::lock_guard lk(state->m);
    if (!state->waiting) {
      state->running = false;
      co_return;
    }
    state->waiting = false;
  }
}

}  // namespace quillon::runtime
