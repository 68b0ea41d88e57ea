#pragma once
// Runs of one job that coalesce: at most one run in progress and one waiting. A trigger
// while nothing runs starts a run; while one runs, it queues the next; while one already
// waits, it is merged into that one (which, starting later, does what both asked for).
// So triggers arriving faster than runs end never pile up: a flapping link makes at most
// one more run after it settles.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/asio.hpp"

namespace quillon::runtime {

class CoalescedRuns {
 public:
  using Job = std::function<Task<void>()>;
  enum class Triggered { Started, Queued, Merged };

  // `target`: where a run that ends with an exception is logged (the next run still goes).
  CoalescedRuns(Job job, std::string target);
  // Never blocks; the runs go on a task of their own on `ex`'s io_context.
  Triggered trigger(const asio::any_io_executor& ex);

 private:
  struct State {
    std::mutex m;
    bool running = false;
    bool waiting = false;
    Job job;
    std::string target;
  };
  static Task<void> run_all(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace quillon::runtime
