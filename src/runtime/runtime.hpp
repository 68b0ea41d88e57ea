#pragma once
// The agent's asynchronous runtime: one io_context and up to one worker thread per CPU the
// process may use (its affinity mask and control-group quota, runtime/cpus.hpp),
// and the ways to start tasks on it. Every task runs on a strand of its own made on the
// io_context (never nested in the strand of the task that starts it), so a coroutine and
// the operations it races (awaitable operators) never run on two threads at once, while
// different tasks run on different workers at the same time. An exception that escapes a
// handler is logged by the worker, which then goes on.
//
// The workers are an elastic pool. At rest one worker (the first) runs the io_context
// alone: with several threads inside it, Asio wakes a second thread for every readiness
// event (the thread that waited runs the handler and hands the wait on), about twice the
// wake-ups of one thread. The others join when the first has been running handlers without
// a break for kBusyStretch (a long handler, or more work than one thread clears), one more
// per such stretch, and leave after kHelperLinger without that pressure. A watchdog thread
// sleeps on a timer the first worker arms when it starts running handlers and disarms when
// it runs out of them, so at rest the watchdog never wakes.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "runtime/asio.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"

namespace quillon::runtime {

// How long the first worker may run handlers without a break before another worker joins:
// well above a short handler (tens of microseconds) and a TLS handshake step (about a
// millisecond of CPU), short enough that a ping or a cloud reply waiting behind a slow
// handler (a 64 MiB command decoded, a large container list) is late by no more than this.
inline constexpr std::chrono::milliseconds kBusyStretch{4};
// How long a worker that joined stays without new pressure before it leaves again: long
// enough that a stream of log bursts keeps the helpers, short enough that the agent is back
// to one worker a second or so after the load has gone.
inline constexpr std::chrono::milliseconds kHelperLinger{1000};

namespace detail {
// Called at the start of every function the runtime's executor runs (a strand's batch of
// handlers, a post): on the first worker, the first one after a break arms the watchdog.
void note_handler_start() noexcept;

// The io_context's executor with that call in front of every function it runs; queries and
// properties pass through to the io_context's executor.
template <class Inner>
class WorkerExecutor {
 public:
  explicit WorkerExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class F>
  void execute(F&& f) const {
    inner_.execute([f = std::forward<F>(f)]() mutable {
      note_handler_start();
      std::move(f)();
    });
  }
  template <class P>
  auto query(const P& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class P>
  auto require(const P& p) const
      -> WorkerExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return WorkerExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
  }
  friend bool operator==(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return a.inner_ == b.inner_; }
  friend bool operator!=(const WorkerExecutor& a, const WorkerExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};
}  // namespace detail

class Runtime {
 public:
  // threads == 0: one worker per usable CPU (usable_cpu_count).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  // Tasks and I/O objects made on this executor let the pool see its first worker busy;
  // work posted to io() directly runs as well, but a long handler there brings no help.
  asio::any_io_executor executor() { return detail::WorkerExecutor(io_.get_executor()); }
  // The most workers that run at once.
  std::size_t worker_count() const { return count_; }
  // The workers running the io_context now: the first and the helpers that joined.
  std::size_t active_workers() const;
  void stop();

 private:
  friend void detail::note_handler_start() noexcept;
  struct Workers {
    unsigned n;
  };
  explicit Runtime(Workers workers);
  void work();
  void first_worker();
  void helper();
  void watch();
  void busy_started();
  void busy_ended();
  void arm(std::chrono::nanoseconds after);

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::size_t count_ = 0;
  std::vector<std::thread> workers_;
  std::thread watchdog_;
  int timer_fd_ = -1;
  bool elastic_ = false;  // set before the workers start
  std::atomic<bool> stopping_{false};
  std::atomic<bool> first_busy_{false};
  std::atomic<std::int64_t> busy_since_ns_{0};
  std::atomic<std::int64_t> last_pressure_ns_{0};
  mutable std::mutex m_;
  std::condition_variable helpers_cv_;
  unsigned helpers_wanted_ = 0;   // guarded by m_
  unsigned helpers_running_ = 0;  // guarded by m_
};

// Starts a detached task on a new strand. An exception escaping it is logged at
// error level under `target` and goes no further.
void spawn(asio::any_io_executor ex, Task<void> task, std::string target = "quillon");

// A started task whose end can be awaited.
class TaskHandle {
 public:
  TaskHandle() = default;
  bool valid() const { return state_ != nullptr; }
  bool finished() const;
  // Waits for the end; an empty pointer means the task ended normally.
  Task<std::exception_ptr> join();
  // Asks the task to stop at its next waiting point.
  void abort();

 private:
  friend TaskHandle spawn_with_handle(asio::any_io_executor ex, Task<void> task);
  struct State;
  std::shared_ptr<State> state_;
};

TaskHandle spawn_with_handle(asio::any_io_executor ex, Task<void> task);

// A readable text for an exception a task ended with.
std::string describe_exception(std::exception_ptr e);

}  // namespace quillon::runtime
