#pragma once
// The agent's asynchronous runtime: one io_context run by one worker thread per CPU the
// process may use (its affinity mask and control-group quota, runtime/cpus.hpp),
// and the ways to start tasks on it. Every task runs on a strand of its own made on the
// io_context (never nested in the strand of the task that starts it), so a coroutine and
// the operations it races (awaitable operators) never run on two threads at once, while
// different tasks run on different workers at the same time. An exception that escapes a
// handler is logged by the worker, which then goes on.
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "runtime/asio.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"

namespace quillon::runtime {

class Runtime {
 public:
  // threads == 0: one worker per usable CPU (usable_cpu_count).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  std::size_t worker_count() const { return workers_.size(); }
  void stop();

 private:
  struct Workers {
    unsigned n;
  };
  explicit Runtime(Workers workers);
  void work();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> workers_;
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
