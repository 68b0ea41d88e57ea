#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/deadline.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(2);
  return *r;
}

// Sleeps `d`; counts into `ended` however it ends (finished or cancelled).
Task<std::string> slow_value(std::chrono::milliseconds d, std::atomic<int>& ended) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { ++n; }
  } count{ended};
  co_await runtime::sleep_for(d);
  co_return "done";
}
Task<void> slow_void(std::chrono::milliseconds d, std::atomic<int>& ended) { (void)co_await slow_value(d, ended); }

// What the race gave, as text: the value, "finished", "timed out" or "threw".
Task<std::string> outcome_text(bool void_task, std::chrono::milliseconds work, std::chrono::milliseconds limit,
                               std::atomic<int>& ended) {
  try {
    if (void_task) co_return co_await runtime::with_deadline(slow_void(work, ended), limit) ? "finished" : "timed out";
    auto got = co_await runtime::with_deadline(slow_value(work, ended), limit);
    co_return got ? *got : "timed out";
  } catch (const std::exception&) {  // operation_aborted, or both branches' at once
    co_return "threw";
  }
}

std::string race(bool void_task, std::chrono::milliseconds work, std::chrono::milliseconds limit,
                 asio::cancellation_signal* cancel, std::atomic<int>& ended) {
  auto strand = asio::make_strand(rt().executor());
  auto fut = asio::co_spawn(
      strand, outcome_text(void_task, work, limit, ended),
      asio::bind_cancellation_slot(cancel ? cancel->slot() : asio::cancellation_slot(), asio::use_future));
  if (cancel) {
    // Once the race has begun: the signal reaches both branches.
    std::this_thread::sleep_for(50ms);
    asio::post(strand, [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  if (fut.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "the race did not end";
    std::abort();  // a hang must fail, not block the suite
  }
  return fut.get();
}

TEST(WithDeadline, GivesTheResultOrTimedOutAndLeavesNoBranchRunning) {
  struct Case {
    const char* name;
    bool void_task;
    std::chrono::milliseconds work, limit;
    bool cancel_caller;
    std::string expected;
  };
  const Case cases[] = {
      {"value finishes first", false, 10ms, 20s, false, "done"},
      {"void finishes first", true, 10ms, 20s, false, "finished"},
      {"value times out", false, 20s, 50ms, false, "timed out"},
      {"void times out", true, 20s, 50ms, false, "timed out"},
      // Neither branch ends on its own within the test: only the caller's cancellation ends it,
      // and it must not be taken for a time-out.
      {"value, caller cancelled", false, 20s, 20s, true, "threw"},
      {"void, caller cancelled", true, 20s, 20s, true, "threw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> ended{0};
    asio::cancellation_signal cancel;
    EXPECT_EQ(race(c.void_task, c.work, c.limit, c.cancel_caller ? &cancel : nullptr, ended), c.expected);
    EXPECT_EQ(ended.load(), 1) << "the operation was not finished or cancelled before the race returned";
  }
}

}  // namespace
