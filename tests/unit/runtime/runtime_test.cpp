// AsyncMutex, Watch and PeriodicTimer, exercised on a multi-threaded runtime.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "log/log.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "runtime/run_on.hpp"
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
    futs.push_back(asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&]() -> Task<void> {
          for (int i = 0; i < 500; ++i) {
            auto g = co_await m.lock();
            max_inside = std::max(max_inside, ++inside);
            ++counter;
            if (i % 50 == 0) co_await runtime::sleep_for(100us);
            --inside;
          }
        },
        asio::use_future));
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
    std::promise<void> started;
    auto started_f = started.get_future();
    futs.push_back(asio::co_spawn(
        asio::make_strand(rt.executor()),
        [&, i]() -> Task<void> {
          started.set_value();
          auto g = co_await m.lock();
          std::lock_guard lk(order_m);
          order.push_back(i);
        },
        asio::use_future));
    // Waiter i parks right after it starts: wait for its start (a busy or emulated machine
    // may take long to run it), then a moment for the park itself, before i+1 arrives.
    ASSERT_EQ(started_f.wait_for(10s), std::future_status::ready);
    std::this_thread::sleep_for(20ms);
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
  auto waiter = asio::co_spawn(
      asio::make_strand(rt.executor()),
      [&rx = rx]() -> Task<bool> {
        bool changed = co_await rx.changed();
        co_return changed&& rx.borrow();
      },
      asio::use_future);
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
  auto r = run_on(rt, [&rx = rx]() -> Task<int> {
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
    co_await measure();                              // immediate
    co_await runtime::sleep_for(1000ms);             // busy through ~5 periods
    for (int i = 0; i < 5; ++i) co_await measure();  // ticks 2..6 were due at 200..1000 ms
    co_await measure();                              // tick 7 due at 1200 ms: must wait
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

// Tasks that hold their worker thread (no co_await) until `expected` of them have arrived,
// or give up after a bound; each records the thread it ran on. Only tasks running at the
// same time on different workers can all see every arrival.
struct Rendezvous {
  explicit Rendezvous(int expected) : expected(expected) {}
  const int expected;
  std::atomic<int> arrived{0};
  std::atomic<int> saw_all{0};
  std::mutex m;
  std::vector<std::thread::id> threads;

  void arrive_and_hold(std::chrono::milliseconds bound = 5000ms) {
    {
      std::lock_guard lk(m);
      threads.push_back(std::this_thread::get_id());
    }
    ++arrived;
    auto until = std::chrono::steady_clock::now() + bound;
    while (arrived.load() < expected && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (arrived.load() >= expected) ++saw_all;
  }
  Task<void> task(std::shared_ptr<std::promise<void>> done) {
    arrive_and_hold();
    done->set_value();
    co_return;
  }
};

// Two tasks started from inside one task (so from its strand) run at the same time on the
// two workers: their strands are made on the io_context, not nested in the parent's.
TEST(Spawn, TasksStartedFromOneTaskRunInParallel) {
  runtime::Runtime rt(2);
  Rendezvous meet(2);
  auto a = std::make_shared<std::promise<void>>(), b = std::make_shared<std::promise<void>>();
  auto fa = a->get_future(), fb = b->get_future();
  auto parent = [](Rendezvous& meet, std::shared_ptr<std::promise<void>> a,
                   std::shared_ptr<std::promise<void>> b) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    runtime::spawn(ex, meet.task(std::move(a)));
    auto handle = runtime::spawn_with_handle(ex, meet.task(std::move(b)));
    co_return;
  };
  runtime::spawn(rt.executor(), parent(meet, a, b));
  ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
  ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(meet.saw_all.load(), 2) << "the two tasks took turns instead of running side by side";
  ASSERT_EQ(meet.threads.size(), 2u);
  EXPECT_NE(meet.threads[0], meet.threads[1]);
}

// A task waiting for blocking work holds no worker: while it waits, two other tasks still
// meet on both workers at once.
TEST(RunBlocking, WaitingTaskLeavesEveryWorkerFree) {
  static auto* rt = new runtime::Runtime(2);  // lives as long as the process (see below)
  auto release = std::make_shared<std::promise<void>>();
  auto started = std::make_shared<std::promise<void>>();
  auto blocked = [](std::shared_ptr<std::promise<void>> release,
                    std::shared_ptr<std::promise<void>> started) -> Task<bool> {
    auto released = release->get_future();
    // A named callable: GCC 12 destroys a temporary with a destructor inside a co_await
    // expression twice.
    auto work = [&released, started] {
      started->set_value();
      return released.wait_for(20s) == std::future_status::ready;
    };
    co_return co_await runtime::run_blocking(std::move(work));
  };
  auto started_future = started->get_future();  // taken before the pool thread can set it
  auto result = asio::co_spawn(runtime::task_strand(rt->executor()), blocked(release, started), asio::use_future);
  ASSERT_EQ(started_future.wait_for(10s), std::future_status::ready);

  Rendezvous meet(2);
  auto a = std::make_shared<std::promise<void>>(), b = std::make_shared<std::promise<void>>();
  auto fa = a->get_future(), fb = b->get_future();
  runtime::spawn(rt->executor(), meet.task(a));
  runtime::spawn(rt->executor(), meet.task(b));
  bool met = fa.wait_for(20s) == std::future_status::ready && fb.wait_for(20s) == std::future_status::ready;
  release->set_value();
  ASSERT_TRUE(met);
  EXPECT_EQ(meet.saw_all.load(), 2) << "a worker was held by the task waiting on the pool";
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

// A caller cancelled while it waits on another strand passes the cancellation on: the
// work there ends at its wait, and so does the caller.
TEST(RunOn, CancellingTheCallerCancelsTheWorkOnTheOtherStrand) {
  runtime::Runtime rt(2);
  auto other = runtime::task_strand(rt.executor());
  auto work_ended = std::make_shared<std::promise<bool>>();
  auto work = [](std::shared_ptr<std::promise<bool>> ended) -> Task<int> {
    struct Mark {
      std::shared_ptr<std::promise<bool>> ended;
      ~Mark() { ended->set_value(true); }
    } mark{std::move(ended)};
    co_await runtime::sleep_for(30s);
    co_return 1;
  };
  auto caller = [](asio::any_io_executor other, Task<int> work) -> Task<void> {
    co_await runtime::run_on(std::move(other), std::move(work));
  };
  auto ended = work_ended->get_future();
  auto handle = runtime::spawn_with_handle(rt.executor(), caller(other, work(work_ended)));
  std::this_thread::sleep_for(50ms);
  handle.abort();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready) << "the work on the other strand was not cancelled";
  auto error = run_on(rt, handle.join(), 10s);
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// Callers cancelled at every moment around the end of their work on another strand, with
// workers on both sides: the cancellation on its way to the other strand must never touch
// what the resumed caller has already freed (Asio's own forwarding did, and crashed).
TEST(RunOn, CancellationRacingTheEndOfTheWorkIsHarmless) {
  runtime::Runtime rt(4);
  auto work = [](int hops) -> Task<int> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < hops; ++i) co_await asio::post(ex, asio::use_awaitable);
    co_return hops;
  };
  auto caller = [](asio::any_io_executor other, Task<int> work) -> Task<void> {
    co_await runtime::run_on(std::move(other), std::move(work));
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<runtime::TaskHandle> handles;
    for (int i = 0; i < 40; ++i) {
      auto other = runtime::task_strand(rt.executor());
      handles.push_back(runtime::spawn_with_handle(rt.executor(), caller(other, work((round + i) % 4))));
      if (i % 3 == 0) std::this_thread::yield();
      handles[handles.size() / 2].abort();
      handles.back().abort();
    }
    for (auto& h : handles) run_on(rt, h.join(), 10s);
  }
}

// An exception thrown by a handler does not end the worker (nor the process): it is logged
// with its text and the worker goes on; so do the other workers.
TEST(Runtime, WorkerLogsAnEscapedExceptionAndGoesOn) {
  std::mutex m;
  std::vector<std::string> lines;
  log::set_level_for_tests(log::Level::Info);
  log::set_sink_for_tests([&](std::string_view l) {
    std::lock_guard lk(m);
    lines.emplace_back(l);
  });
  {
    runtime::Runtime rt(2);
    for (int i = 0; i < 4; ++i) asio::post(rt.executor(), [] { throw std::runtime_error("handler failed: boom"); });
    Rendezvous meet(2);
    auto a = std::make_shared<std::promise<void>>(), b = std::make_shared<std::promise<void>>();
    auto fa = a->get_future(), fb = b->get_future();
    runtime::spawn(rt.executor(), meet.task(a));
    runtime::spawn(rt.executor(), meet.task(b));
    ASSERT_EQ(fa.wait_for(20s), std::future_status::ready);
    ASSERT_EQ(fb.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(meet.saw_all.load(), 2) << "a worker did not come back after the exception";
    EXPECT_EQ(rt.worker_count(), 2u);
  }
  log::set_sink_for_tests(nullptr);
  std::lock_guard lk(m);
  int logged = 0;
  for (const auto& l : lines)
    if (l.find(" ERROR: ") != std::string::npos && l.find("handler failed: boom") != std::string::npos) ++logged;
  EXPECT_EQ(logged, 4);
}

// The pool runs one worker at rest and lets the others join while that one stays busy.
// A task that holds its worker (a long decode) does not hold up a timer on another strand:
// a second worker joins and runs it.
TEST(ElasticPool, ALongHandlerDoesNotHoldUpATimerOnAnotherStrand) {
  runtime::Runtime rt(2);
  EXPECT_EQ(rt.active_workers(), 1u);
  std::atomic<bool> fired{false};
  std::atomic<bool> gave_up{false};
  std::promise<std::thread::id> timer_thread, spin_thread;
  auto timer_done = timer_thread.get_future(), spin_done = spin_thread.get_future();
  runtime::spawn(rt.executor(), [](std::atomic<bool>& fired, std::promise<std::thread::id>& p) -> Task<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    fired = true;
    p.set_value(std::this_thread::get_id());
  }(fired, timer_thread));
  runtime::spawn(
      rt.executor(),
      [](std::atomic<bool>& fired, std::atomic<bool>& gave_up, std::promise<std::thread::id>& p) -> Task<void> {
        // Resumed by a timer (as a read resumes a task), then spins without a wait until
        // the timer's task ran (bounded, so a pool that never helps fails instead of
        // hanging).
        asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
        co_await t.async_wait(asio::use_awaitable);
        auto until = std::chrono::steady_clock::now() + 30s;
        while (!fired.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        gave_up = !fired.load();
        p.set_value(std::this_thread::get_id());
        co_return;
      }(fired, gave_up, spin_thread));
  ASSERT_EQ(spin_done.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(timer_done.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(gave_up.load()) << "the timer waited behind the busy worker";
  EXPECT_NE(timer_done.get(), spin_done.get());
}

// Helpers join one per busy stretch, up to every worker (three tasks that must all run at
// once), and leave once the load is gone, back to the one worker.
TEST(ElasticPool, HelpersJoinUnderLoadAndLeaveAtRest) {
  runtime::Runtime rt(3);
  EXPECT_EQ(rt.worker_count(), 3u);
  EXPECT_EQ(rt.active_workers(), 1u);
  struct Meet {
    std::atomic<int> arrived{0};
    std::atomic<std::size_t> most_active{0};
  } meet;
  std::vector<std::future<bool>> all;
  for (int i = 0; i < 3; ++i) {
    auto p = std::make_shared<std::promise<bool>>();
    all.push_back(p->get_future());
    runtime::spawn(rt.executor(),
                   [](Meet& meet, runtime::Runtime& rt, std::shared_ptr<std::promise<bool>> p) -> Task<void> {
                     ++meet.arrived;
                     auto until = std::chrono::steady_clock::now() + 30s;
                     while (meet.arrived.load() < 3 && std::chrono::steady_clock::now() < until)
                       std::this_thread::yield();
                     auto active = rt.active_workers();
                     auto seen = meet.most_active.load();
                     while (active > seen && !meet.most_active.compare_exchange_weak(seen, active)) {
                     }
                     p->set_value(meet.arrived.load() == 3);
                     co_return;
                   }(meet, rt, p));
  }
  for (auto& f : all) {
    ASSERT_EQ(f.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(f.get()) << "the three tasks never ran at the same time";
  }
  EXPECT_EQ(meet.most_active.load(), 3u);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (rt.active_workers() > 1 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rt.active_workers(), 1u) << "the helpers stayed after the load had gone";
  // And they join again for the next load.
  std::promise<bool> again;
  auto again_done = again.get_future();
  std::atomic<bool> other{false};
  runtime::spawn(rt.executor(), [](std::atomic<bool>& other, std::promise<bool>& done) -> Task<void> {
    auto until = std::chrono::steady_clock::now() + 30s;
    while (!other.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    done.set_value(other.load());
    co_return;
  }(other, again));
  runtime::spawn(rt.executor(), [](std::atomic<bool>& other) -> Task<void> {
    other = true;
    co_return;
  }(other));
  ASSERT_EQ(again_done.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(again_done.get()) << "no helper joined for the second load";
}

// How many ticks fire back to back once a holder that was busy for `busy` periods after a
// tick asks again, with the schedule's rule for catching up.
int back_to_back_ticks(double busy, int catch_up_periods) {
  using Ms = std::chrono::milliseconds;
  const runtime::Clock::time_point start{};
  const Ms period(1000);
  auto now = start + Ms(static_cast<long>(busy * 1000));
  auto next = start + period;  // the tick at `start` has fired
  int fired = 0;
  for (; fired < 1000; ++fired) {
    auto due = runtime::catch_up_due(next, now, period, catch_up_periods);
    if (due > now) break;
    next = due + period;
  }
  return fired;
}

TEST(PeriodicTimer, CatchesUpShortStallsTickByTickAndLongOnesWithOneTick) {
  struct Case {
    double busy;  // in periods
    int ticks;
  };
  // Limit 8 periods behind (the agent's kCatchUpPeriods).
  for (auto [busy, ticks] :
       {Case{0.5, 0}, Case{1, 1}, Case{2.5, 2}, Case{7.5, 7}, Case{9, 9}, Case{9.5, 1}, Case{45, 1}, Case{900, 1}}) {
    EXPECT_EQ(back_to_back_ticks(busy, runtime::kCatchUpPeriods), ticks) << "busy for " << busy << " periods";
  }
  static_assert(runtime::kCatchUpPeriods == 8);
  // Once caught up with one tick, the schedule runs from that tick on.
  const runtime::Clock::time_point t{};
  EXPECT_EQ(runtime::catch_up_due(t, t + std::chrono::seconds(100), std::chrono::seconds(4), 8),
            t + std::chrono::seconds(100));
  EXPECT_EQ(runtime::catch_up_due(t + std::chrono::seconds(5), t, std::chrono::seconds(4), 8),
            t + std::chrono::seconds(5));
}

TEST(PeriodicTimer, AfterALongStallOneTickThenThePeriod) {
  runtime::Runtime rt(2);
  auto waits = run_on(rt, []() -> Task<std::vector<double>> {
    runtime::PeriodicTimer timer(co_await asio::this_coro::executor, 20ms);
    std::vector<double> out;
    co_await timer.tick();
    co_await runtime::sleep_for(600ms);  // 30 periods: far more than the catch-up limit
    for (int i = 0; i < 2; ++i) {
      auto t0 = runtime::Clock::now();
      co_await timer.tick();
      out.push_back(std::chrono::duration<double, std::milli>(runtime::Clock::now() - t0).count());
    }
    co_return out;
  }());
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_LT(waits[0], 15.0);  // the one tick for the stall, at once
  EXPECT_GT(waits[1], 10.0);  // then a whole period, not the missed ones back to back
}

}  // namespace
