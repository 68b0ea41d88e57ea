#include "runtime/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>

#include "log/log.hpp"
#include "runtime/cpus.hpp"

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

Runtime::Runtime(Workers workers) : io_(static_cast<int>(workers.n)), work_(io_.get_executor()) {
  unsigned n = workers.n;
  workers_.reserve(n);
  for (unsigned i = 0; i < n; ++i) workers_.emplace_back([this] { work(); });
}

void Runtime::work() {
  // The last line of defence: an exception thrown by a handler leaves run() here. It is
  // logged and the worker goes back to work; the io_context itself is not stopped by it.
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      log::error(kTarget, "A worker caught an exception that escaped a task: {}", e.what());
    } catch (...) {
      log::error(kTarget, "A worker caught an exception that escaped a task: unknown exception");
    }
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  work_.reset();
  io_.stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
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
