// AsyncMutex, Watch and PeriodicTimer, exercised on a multi-threaded runtime.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "runtime/watch.hpp"

using namespace quillon;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

template <class T>
T run_on(runtime::Runtime& rt, Task<T> task, std::chrono::seconds limit = 20s) {
  auto fut = asio::co_spawn(asio::make_strand(rt.executor()), std::move(task), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();  // a hang must fail, not block the suite
  }
  return fut.get();
}

TEST(AsyncMutex, ExcludesAcrossWorkerThreads) {
  runtime::Runtime rt(4);
  runtime::AsyncMutex m;
  int inside = 0, max_inside = 0;
  long counter = 0;  // plain, guarded only by the async mutex
  std::vector<std::future<void>> futs;
  for (int t = 0; t < 16; ++t) {
    futs.push_back(asio::co_spawn(asio::make_strand(rt.executor()), [&]() -> Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        max_inside = std::max(max_inside, ++inside);
        ++counter;
        if (i % 50 == 0) co_await runtime::sleep_for(100us);
        --inside;
      }
    }, asio::use_future));
  }
  for (auto& f : futs) ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(counter, 16 * 500);
  EXPECT_EQ(max_inside, 1);
}

TEST(AsyncMutex, GrantsInArrivalOrder) {
  runtime::Runtime rt(2);
  runtime::AsyncMutex m;
  auto first = m.try_lock();
  ASSERT_TRUE(first.has_value());
  std::mutex order_m;
  std::vector<int> order;
  std::vector<std::future<void>> futs;
  for (int i = 0; i < 5; ++i) {
    futs.push_back(asio::co_spawn(asio::make_strand(rt.executor()), [&, i]() -> Task<void> {
      auto g = co_await m.lock();
      std::lock_guard lk(order_m);
      order.push_back(i);
    }, asio::use_future));
    std::this_thread::sleep_for(20ms);  // let waiter i park before i+1 arrives
  }
  first->unlock();
  for (auto& f : futs) ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, CancelledWaiterLeavesMutexUsable) {
  runtime::Runtime rt(2);
  runtime::AsyncMutex m;
  bool timed_out = run_on(rt, [&]() -> Task<bool> {
    auto held = co_await m.lock();
    // A second lock raced against a timer: the timer wins and the waiter is withdrawn.
    auto r = co_await ([&]() -> Task<void> { auto g = co_await m.lock(); }() || runtime::sleep_for(30ms));
    co_return r.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  // Released by the guard; no phantom owner left behind by the cancelled waiter.
  EXPECT_TRUE(m.try_lock().has_value());
}

TEST(AsyncMutex, DroppedTaskReleasesItsLock) {
  runtime::Runtime rt(2);
  auto m = std::make_shared<runtime::AsyncMutex>();
  // Coroutine lambdas take what they use as parameters: captures die with the lambda.
  auto handle = runtime::spawn_with_handle(rt.executor(), [](std::shared_ptr<runtime::AsyncMutex> m) -> Task<void> {
    auto g = co_await m->lock();
    co_await runtime::sleep_for(1h);
  }(m));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(m->try_lock().has_value());
  handle.abort();
  auto err = run_on(rt, handle.join());
  EXPECT_TRUE(err);  // ended by cancellation
  EXPECT_TRUE(m->try_lock().has_value());
}

TEST(Watch, WakesOnNewValueAndOnSenderGone) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::watch_channel<bool>(false);
  auto rx2 = tx.subscribe();
  EXPECT_FALSE(rx.borrow());
  auto waiter = asio::co_spawn(asio::make_strand(rt.executor()), [&rx]() -> Task<bool> {
    bool changed = co_await rx.changed();
    co_return changed && rx.borrow();
  }, asio::use_future);
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(tx.send(true));  // receivers exist
  ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());

  // A value sent before the wait is still seen as new by a receiver that hadn't looked.
  EXPECT_TRUE(run_on(rt, rx2.changed()));
  // Sender gone: a waiting receiver wakes with false.
  auto gone = asio::co_spawn(asio::make_strand(rt.executor()), rx2.changed(), asio::use_future);
  std::this_thread::sleep_for(20ms);
  { auto dropped = std::move(tx); }
  ASSERT_EQ(gone.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(gone.get());
}

TEST(Watch, SendReportsWhetherAnyReceiverExists) {
  auto [tx, rx] = runtime::watch_channel<int>(0);
  EXPECT_TRUE(tx.send(1));
  { auto moved = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
}

TEST(Watch, WaiterCancelledByRaceIsWithdrawn) {
  runtime::Runtime rt(2);
  auto [tx, rx] = runtime::watch_channel<bool>(false);
  auto r = run_on(rt, [&rx]() -> Task<int> {
    auto res = co_await (rx.changed() || runtime::sleep_for(20ms));
    co_return static_cast<int>(res.index());
  }());
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(tx.send(true));
}

TEST(PeriodicTimer, FirstTickAtOnceThenMissedTicksBackToBack) {
  runtime::Runtime rt(2);
  auto result = run_on(rt, []() -> Task<std::vector<double>> {
    runtime::PeriodicTimer timer(co_await asio::this_coro::executor, 200ms);
    std::vector<double> waits;
    auto measure = [&]() -> Task<void> {
      auto t0 = runtime::Clock::now();
      co_await timer.tick();
      waits.push_back(std::chrono::duration<double, std::milli>(runtime::Clock::now() - t0).count());
    };
    co_await measure();                        // immediate
    co_await runtime::sleep_for(1000ms);       // busy through ~5 periods
    for (int i = 0; i < 5; ++i) co_await measure();  // ticks 2..6 were due at 200..1000 ms
    co_await measure();                        // tick 7 due at 1200 ms: must wait
    co_return waits;
  }());
  ASSERT_EQ(result.size(), 7u);
  EXPECT_LT(result[0], 100.0);
  for (int i = 1; i <= 4; ++i) EXPECT_LT(result[i], 100.0) << "catch-up tick " << i;
  EXPECT_GT(result[6], 50.0);
}

// Blocking work leaves the runtime's only worker free: here the work itself waits for a task
// that can run only on that worker, so holding the worker would never end. The caller
// resumes on its own strand with the work's result.
TEST(RunBlocking, FreesTheWorkerAndResumesOnTheCallersStrand) {
  // Like the agent's, this runtime lives as long as the process: a pool thread may still be
  // letting go of the caller's executor just after the caller has resumed.
  static auto* rt = new runtime::Runtime(1);
  auto strand = asio::make_strand(rt->executor());
  std::promise<void> other_ran;
  auto other_done = other_ran.get_future();
  auto caller = [&]() -> Task<std::pair<int, bool>> {
    auto work = [&other_done] {
      bool freed = other_done.wait_for(10s) == std::future_status::ready;
      return freed ? 42 : -1;
    };
    int got = co_await runtime::run_blocking(std::move(work));
    co_return std::pair{got, strand.running_in_this_thread()};
  };
  auto result = asio::co_spawn(strand, caller(), asio::use_future);
  asio::post(rt->executor(), [&] { other_ran.set_value(); });
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  auto [got, on_strand] = result.get();
  EXPECT_EQ(got, 42);
  EXPECT_TRUE(on_strand);
}

}  // namespace
