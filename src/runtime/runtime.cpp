#include "runtime/runtime.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <boost/asio/bind_cancellation_slot.hpp>

#include "log/log.hpp"
#include "runtime/cpus.hpp"
#include "util/errno_text.hpp"

namespace quillon::runtime {

namespace {
constexpr std::string_view kTarget = "quillon::runtime";
}  // namespace

namespace {
// The executor under any strands wrapped around it.
asio::any_io_executor unwrap_strands(const asio::any_io_executor& ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return unwrap_strands(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) return s->get_inner_executor();
  return ex;
}
}  // namespace

asio::any_io_executor task_strand(const asio::any_io_executor& ex) { return asio::make_strand(unwrap_strands(ex)); }

Runtime::Runtime(unsigned threads) : Runtime(Workers{threads == 0 ? usable_cpu_count() : threads}) {}

namespace {
// The runtime whose first worker this thread is, and whether it is running handlers now.
thread_local Runtime* t_first_of = nullptr;
thread_local bool t_busy = false;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void log_escaped(const char* what) {
  log::error(kTarget, "A worker caught an exception that escaped a task: {}", what);
}
}  // namespace

void detail::note_handler_start() noexcept {
  Runtime* rt = t_first_of;
  if (rt == nullptr || t_busy) return;
  t_busy = true;
  rt->busy_started();
}

Runtime::Runtime(Workers workers) : io_(static_cast<int>(workers.n)), work_(io_.get_executor()), count_(workers.n) {
  unsigned n = workers.n;
  if (n > 1) timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
  workers_.reserve(n);
  if (timer_fd_ < 0) {
    // One worker, or no timer to watch the first with: every worker runs the io_context.
    for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
    return;
  }
  elastic_ = true;
  workers_.emplace_back([this] { first_worker(); });
  for (unsigned i = 1; i < n; ++i) workers_.emplace_back([this] { helper(); });
  watchdog_ = std::thread([this] { watch(); });
}

void Runtime::work() {
  // The last line of defence: an exception thrown by a handler leaves run() here. It is
  // logged and the worker goes back to work; the io_context itself is not stopped by it.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      log_escaped(e.what());
    } catch (...) {
      log_escaped("unknown exception");
    }
  }
}

// Runs handlers until none is ready (the poll also asks the reactor, without waiting), then
// counts the busy stretch as over and waits for the next event.
void Runtime::first_worker() {
  t_first_of = this;
  for (;;) {
    try {
      while (!io_.stopped()) {
        io_.run_one();
        io_.poll();
        busy_ended();
      }
      busy_ended();
      return;
    } catch (const std::exception& e) {
      busy_ended();
      log_escaped(e.what());
    } catch (...) {
      busy_ended();
      log_escaped("unknown exception");
    }
  }
}

void Runtime::busy_started() {
  busy_since_ns_.store(now_ns(), std::memory_order_relaxed);
  first_busy_.store(true, std::memory_order_release);
  arm(kBusyStretch);
}

void Runtime::busy_ended() {
  if (!t_busy) return;
  t_busy = false;
  first_busy_.store(false, std::memory_order_release);
  arm(std::chrono::nanoseconds(0));
}

// Zero disarms. A timer armed by the watchdog and the first worker at nearly the same time
// may fire early or late by a stretch; the watchdog measures the busy time itself.
void Runtime::arm(std::chrono::nanoseconds after) {
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(after.count() / 1'000'000'000);
  spec.it_value.tv_nsec = static_cast<long>(after.count() % 1'000'000'000);
  (void)::timerfd_settime(timer_fd_, 0, &spec, nullptr);
}

void Runtime::watch() {
  const auto stretch = std::chrono::nanoseconds(kBusyStretch).count();
  for (;;) {
    std::uint64_t expiries = 0;
    ssize_t r = ::read(timer_fd_, &expiries, sizeof expiries);
    if (stopping_.load(std::memory_order_acquire)) return;
    if (r != static_cast<ssize_t>(sizeof expiries)) {
      if (r < 0 && errno != EINTR && errno != EAGAIN) {
        // Cannot happen with a valid timer; without it the first worker gets no help, so
        // every helper joins for good rather than leave the agent on one thread.
        log::error(kTarget, "The worker pool's timer failed ({}); every worker stays", util::errno_text(errno));
        last_pressure_ns_.store(std::numeric_limits<std::int64_t>::max() / 2, std::memory_order_relaxed);
        std::lock_guard lk(m_);
        helpers_wanted_ = count_ - 1;
        helpers_cv_.notify_all();
        return;
      }
      continue;
    }
    if (!first_busy_.load(std::memory_order_acquire)) continue;
    std::int64_t now = now_ns();
    std::int64_t busy_for = now - busy_since_ns_.load(std::memory_order_relaxed);
    if (busy_for < stretch) {
      arm(std::chrono::nanoseconds(stretch - busy_for));
      continue;
    }
    // The first worker has run handlers for a whole stretch: one more worker joins, and one
    // more after each further stretch it stays busy.
    last_pressure_ns_.store(now, std::memory_order_relaxed);
    {
      std::lock_guard lk(m_);
      if (helpers_wanted_ < count_ - 1) {
        ++helpers_wanted_;
        helpers_cv_.notify_one();
      }
    }
    arm(kBusyStretch);
  }
}

void Runtime::helper() {
  const auto linger = std::chrono::nanoseconds(kHelperLinger).count();
  std::unique_lock lk(m_);
  for (;;) {
    helpers_cv_.wait(lk, [&] { return stopping_.load() || helpers_running_ < helpers_wanted_; });
    if (stopping_.load()) return;
    ++helpers_running_;
    lk.unlock();
    // Runs handlers beside the first worker until a whole linger passes without pressure.
    for (;;) {
      try {
        io_.run_one_for(kHelperLinger);
      } catch (const std::exception& e) {
        log_escaped(e.what());
      } catch (...) {
        log_escaped("unknown exception");
      }
      if (io_.stopped()) break;
      if (now_ns() - last_pressure_ns_.load(std::memory_order_relaxed) > linger) break;
    }
    lk.lock();
    --helpers_running_;
    --helpers_wanted_;
  }
}

std::size_t Runtime::active_workers() const {
  std::lock_guard lk(m_);
  if (stopping_.load()) return 0;
  if (!elastic_) return count_;
  return 1 + helpers_running_;
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  {
    std::lock_guard lk(m_);
    stopping_.store(true);
  }
  helpers_cv_.notify_all();
  work_.reset();
  io_.stop();
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  if (watchdog_.joinable()) {
    // The first worker arms no more; this expiry (or one the watchdog set itself) wakes it.
    arm(std::chrono::nanoseconds(1));
    watchdog_.join();
  }
  if (timer_fd_ >= 0) {
    ::close(timer_fd_);
    timer_fd_ = -1;
  }
}

namespace {
std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Starts the task on its strand by a post, never inline: the starting task goes on at once,
// and the new one begins on whichever worker is free (run inline, it would hold the
// starter's worker up to its first wait).
template <class Handler>
void start_on(asio::any_io_executor strand, Task<void> task, Handler handler) {
  asio::post(strand, [strand, task = std::move(task), handler = std::move(handler)]() mutable {
    asio::co_spawn(strand, std::move(task), std::move(handler));
  });
}
}  // namespace

void spawn(asio::any_io_executor ex, Task<void> task, std::string target) {
  start_on(task_strand(ex), std::move(task), [target = std::move(target)](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& se) {
      if (se.code() == asio::error::operation_aborted) return;  // cancelled: a normal end
      log::error(target, "Task ended with an error: {}", se.what());
    } catch (const std::exception& ex) {
      log::error(target, "Task ended with an error: {}", ex.what());
    } catch (...) {
      log::error(target, "Task ended with an unknown error");
    }
  });
}

struct TaskHandle::State {
  std::mutex m;
  bool done = false;
  std::exception_ptr error;
  WaitList waiters;
  asio::cancellation_signal cancel;
  asio::any_io_executor strand;
};

bool TaskHandle::finished() const {
  if (!state_) return true;
  std::lock_guard lk(state_->m);
  return state_->done;
}

Task<std::exception_ptr> TaskHandle::join() {
  auto s = state_;
  if (!s) co_return nullptr;
  for (;;) {
    auto epoch = s->waiters.epoch();
    {
      std::lock_guard lk(s->m);
      if (s->done) co_return s->error;
    }
    co_await s->waiters.wait(epoch);
  }
}

void TaskHandle::abort() {
  auto s = state_;
  if (!s) return;
  // Cancellation signals are emitted on the task's own strand.
  asio::post(s->strand, [s] { s->cancel.emit(asio::cancellation_type::terminal); });
}

TaskHandle spawn_with_handle(asio::any_io_executor ex, Task<void> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>();
  h.state_->strand = task_strand(ex);
  auto s = h.state_;
  // abort() posts to the same strand after this start, so the slot is bound by then.
  start_on(s->strand, std::move(task), asio::bind_cancellation_slot(s->cancel.slot(), [s](std::exception_ptr e) {
             {
               std::lock_guard lk(s->m);
               s->done = true;
               s->error = e;
             }
             s->waiters.notify_all();
           }));
  return h;
}

std::string describe_exception(std::exception_ptr e) { return describe(e); }

}  // namespace quillon::runtime
