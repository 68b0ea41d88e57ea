// Supervised tasks (restart after an exception or a return, the back-off and its reset, a
// cancelled supervisor) and coalesced runs.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "runtime/coalesced_runs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/supervise.hpp"
#include "runtime/timers.hpp"
#include "runtime/wait_list.hpp"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// The log lines written while it lives.
class Lines {
 public:
  // The sink captures `this`, so the tests declare their Lines before the Runtime: locals are
  // destroyed in reverse order, and the sink then outlives the runtime that logs into it.
  Lines() {
    log::set_level_for_tests(log::Level::Info);
    log::set_sink_for_tests([this](std::string_view l) {
      // Log lines can come from the runtime's workers while the test thread reads in with(), so
      // both sides take the lock.
      std::lock_guard lk(m_);
      lines_.emplace_back(l);
    });
  }
  ~Lines() { log::set_sink_for_tests(nullptr); }
  // Gives copies in the order the lines were written, which is why callers may index the result by
  // the order of the failures.
  std::vector<std::string> with(std::string_view part) {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    for (const auto& l : lines_)
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Waits (bounded) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::seconds limit = 20s) {
  // `done` is tested before the deadline, so it runs at least once even with a zero limit. It runs
  // on the calling thread and must do its own locking.
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The sleep is far longer than the 20 s that eventually() allows, so a run awaiting this counts as
// one that stays.
Task<void> forever() { co_await runtime::sleep_for(24h); }

// With the default `settled` of 10 s the short runs here never count as settled, so the back-off
// keeps growing: 40, 80, 160, 160 ms. A test of the reset passes a smaller value.
runtime::SuperviseOptions quick(std::chrono::milliseconds settled = 10s) {
  runtime::SuperviseOptions o;
  o.first_backoff = 40ms;
  o.max_backoff = 160ms;
  o.settled_after = settled;
  return o;
}

TEST(Backoff, DoublesUpToItsCeilingAndStartsOver) {
  runtime::Backoff b(5s, 60s);
  std::vector<long> seen;
  // Each call gives the current delay and prepares the next: after 40 s doubling would give 80 s,
  // which the ceiling cuts to 60 s, where it stays.
  for (int i = 0; i < 6; ++i) seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(b.next()).count());
  EXPECT_EQ(seen, (std::vector<long>{5, 10, 20, 40, 60, 60}));
  b.reset();
  EXPECT_EQ(b.next(), 5s);
}

// Ends by throwing three times, then by returning, then stays: each end is logged and
// followed by a start after a back-off that doubles up to its ceiling.
TEST(Supervise, RestartsAfterAnExceptionOrAReturnWithADoublingBackoff) {
  Lines lines;
  runtime::Runtime rt(2);
  std::mutex m;
  std::vector<std::chrono::steady_clock::time_point> starts;
  auto make = [&]() -> Task<void> {
    std::size_t n;
    {
      // The inner scope frees the mutex before the run ends or suspends. Held across forever(), it
      // would block the test thread's own lock on `starts`.
      std::lock_guard lk(m);
      starts.push_back(std::chrono::steady_clock::now());
      n = starts.size();
    }
    if (n <= 3) throw std::runtime_error("boom " + std::to_string(n));
    if (n == 4) co_return;
    co_await forever();
  };
  runtime::spawn_supervised(rt.executor(), "The test loop", make, "quillon::test", quick());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m);
    return starts.size() == 5;
  }));
  {
    std::lock_guard lk(m);
    // Gap i lies between start i and start i+1. The fourth follows a plain return and still waits
    // the capped 160 ms. Only lower bounds are checked, since a loaded machine may start a run
    // later.
    const std::vector<std::chrono::milliseconds> at_least{40ms, 80ms, 160ms, 160ms};
    for (std::size_t i = 0; i < at_least.size(); ++i) EXPECT_GE(starts[i + 1] - starts[i], at_least[i]) << i;
  }
  auto errors = lines.with(" ERROR: The test loop ended with an error: boom");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[0].find("boom 1; starting it again in 0.04 s"), std::string::npos) << errors[0];
  EXPECT_NE(errors[2].find("boom 3; starting it again in 0.16 s"), std::string::npos) << errors[2];
  auto returned = lines.with(" WARN: The test loop ended; starting it again in 0.16 s");
  EXPECT_EQ(returned.size(), 1u);
  // Longer than the 160 ms ceiling, so a wrongly scheduled sixth start would show up in the count.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lk(m);
  EXPECT_EQ(starts.size(), 5u) << "the fifth run is still going";
}

TEST(Supervise, ARunThatLastedStartsTheBackoffOver) {
  Lines lines;
  runtime::Runtime rt(2);
  std::atomic<int> runs{0};
  auto make = [&]() -> Task<void> {
    int n = ++runs;
    // Runs 1 and 2 fail at once and give 40 and 80 ms. Run 3 lasts 150 ms against a
    // `settled_after` of 100 ms, so its failure is followed by 40 ms again, not 160 ms.
    if (n == 3) co_await runtime::sleep_for(150ms);  // lasts past settled_after
    if (n <= 3) throw std::runtime_error("again");
    co_await forever();
  };
  runtime::spawn_supervised(rt.executor(), "The test loop", make, "quillon::test", quick(100ms));
  ASSERT_TRUE(eventually([&] { return runs.load() == 4; }));
  auto errors = lines.with("The test loop ended with an error: again");
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_NE(errors[1].find("in 0.08 s"), std::string::npos) << errors[1];
  EXPECT_NE(errors[2].find("in 0.04 s"), std::string::npos) << errors[2];
}

TEST(Supervise, WithoutRestartOnReturnAReturnEndsItAndAnExceptionStillRestarts) {
  Lines lines;
  runtime::Runtime rt(2);
  std::atomic<int> runs{0};
  auto make = [&]() -> Task<void> {
    if (++runs == 1) throw std::runtime_error("first");
    co_return;
  };
  auto options = quick();
  options.restart_on_return = false;
  // The future becomes ready only when the supervisor itself ends. The bounded wait comes first
  // because get() alone would hang if the return were followed by restarts; get() then rethrows
  // anything that escaped.
  auto done = asio::co_spawn(asio::make_strand(rt.executor()),
                             runtime::supervise("The test loop", make, "quillon::test", options), asio::use_future);
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  done.get();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(lines.with("ended with an error: first").size(), 1u);
  EXPECT_TRUE(lines.with("The test loop ended; starting").empty());
}

TEST(Supervise, ACancelledSupervisorEndsAndStartsNothingMore) {
  runtime::Runtime rt(2);
  std::atomic<int> runs{0};
  auto make = [&]() -> Task<void> {
    ++runs;
    co_await forever();
  };
  auto handle =
      runtime::spawn_with_handle(rt.executor(), runtime::supervise("The test loop", make, "quillon::test", quick()));
  ASSERT_TRUE(eventually([&] { return runs.load() == 1; }));
  handle.abort();
  ASSERT_TRUE(eventually([&] { return handle.finished(); }));
  std::this_thread::sleep_for(150ms);  // past the first back-off
  EXPECT_EQ(runs.load(), 1);
}

// A job held at a gate until the test opens it.
struct GatedJob {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> open{false};
  std::atomic<bool> throw_first{false};
  runtime::WaitList opened;

  Task<void> run() {
    int n = ++started;
    while (!open) {
      // The epoch is read before `open` is checked again, while release() sets `open` before it
      // notifies. A release landing between that check and the wait is thus newer than the epoch
      // held, and is not missed.
      auto epoch = opened.epoch();
      if (open) break;
      co_await opened.wait(epoch);
    }
    // Counted before the throw, so a failed run also reaches the totals the test waits for.
    ++finished;
    if (n == 1 && throw_first) throw std::runtime_error("run failed");
  }
  // The gate stays open afterwards, so later runs pass straight through.
  void release() {
    open = true;
    opened.notify_all();
  }
};

TEST(CoalescedRuns, OneInProgressOneWaitingTheRestMerged) {
  for (bool throw_first : {false, true}) {
    SCOPED_TRACE(throw_first ? "the first run throws" : "runs end normally");
    Lines lines;
    runtime::Runtime rt(2);
    GatedJob job;
    job.throw_first = throw_first;
    runtime::CoalescedRuns runs([&job] { return job.run(); }, "quillon::test");
    using T = runtime::CoalescedRuns::Triggered;
    EXPECT_EQ(runs.trigger(rt.executor()), T::Started);
    ASSERT_TRUE(eventually([&] { return job.started.load() == 1; }));
    EXPECT_EQ(runs.trigger(rt.executor()), T::Queued);
    // Ten triggers in all, one started, one queued and eight merged, must give exactly two runs.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(runs.trigger(rt.executor()), T::Merged);
    job.release();
    ASSERT_TRUE(eventually([&] { return job.finished.load() == 2; }));
    // Leaves time for a surplus run to show, and for the second run to wind up: `finished` rises
    // inside the job, before the run is over for CoalescedRuns.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(job.started.load(), 2) << "the merged triggers made no run of their own";
    // Idle again (a failed run included): the next trigger starts a run at once.
    EXPECT_EQ(runs.trigger(rt.executor()), T::Started);
    ASSERT_TRUE(eventually([&] { return job.finished.load() == 3; }));
    EXPECT_EQ(lines.with("A run ended with an error: run failed").size(), throw_first ? 1u : 0u);
  }
}

}  // namespace
