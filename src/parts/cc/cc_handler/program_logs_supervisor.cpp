// The program-logs supervisor: keeps one program-logs task running while the agent is
// online, restarts it when the program-logs flag is cleared, stops it while autonomous.
// A task that ended by itself (its start failed: no container list, no device programs)
// is started again after a back-off: 5 s, doubled after each failed start up to 60 s, and
// back to 5 s once a task has started its tailers. It sleeps until the connection mode or
// the flag changes, the task ends or the back-off has passed, and acts at once then.
#include <atomic>
#include <chrono>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/supervise.hpp"
#include "runtime/watch.hpp"

namespace quillon::parts::cc::cc_handler {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRestartFirst = std::chrono::seconds(5);
constexpr auto kRestartMost = std::chrono::seconds(60);

struct RunningTask {
  runtime::TaskHandle handle;
  runtime::WatchSender<bool> shutdown;
  // Set by the task once its tailers are started.
  std::shared_ptr<std::atomic<bool>> started;
};

// Signals the task to stop and waits for its end; the refresh form is for a restart.
Task<void> stop_task(std::optional<RunningTask>& running, bool refresh) {
  if (running->shutdown.send(true)) {
    if (refresh)
      log::debug(kTarget,
                 "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or "
                 "starting of programs");
    else
      log::debug(kTarget, "Sent shutdown signal to program logs task.");
  }
  auto failure = co_await running->handle.join();
  if (!failure) {
    if (refresh)
      log::debug(kTarget, "Program logs task stopped gracefully and will be restarted.");
    else
      log::debug(kTarget, "Program logs task stopped gracefully.");
  } else {
    log::error(kTarget, "Program logs task failed to finish gracefully: {}", runtime::describe_exception(failure));
  }
  running.reset();
}

// Wakes when the running task ends, or when the time to start one again has come.
Task<void> task_end_or_retry(runtime::TaskHandle handle, std::optional<Clock::time_point> retry_at) {
  if (handle.valid()) {
    (void)co_await handle.join();
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, retry_at.value_or(Clock::time_point::max()));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

Task<void> program_logs_supervisor(ModeCell mode, channel_manager::SharedChannelManager channel_manager,
                                   ProgramLogsFlag program_logs_flag) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<RunningTask> running;
  runtime::Backoff backoff(kRestartFirst, kRestartMost);
  std::optional<Clock::time_point> retry_at;  // when a task that ended by itself is started again
  for (;;) {
    // Taken before the values are read: a change made after the reads still wakes the wait below.
    auto mode_epoch = mode->change_epoch();
    auto flag_epoch = program_logs_flag->change_epoch();
    ConnectionMode now = co_await mode->get();
    if (running && running->handle.finished()) {
      // Ended by itself: nothing ships until it is started again.
      auto failure = co_await running->handle.join();
      if (running->started->load()) backoff.reset();
      running.reset();
      auto delay = backoff.next();
      retry_at = Clock::now() + delay;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
      if (failure)
        log::error(kTarget, "Program logs task failed: {}; it will be restarted in {} s.",
                   runtime::describe_exception(failure), seconds);
      else
        log::debug(kTarget, "Program logs task ended by itself and will be restarted in {} s.", seconds);
    }
    if (now == ConnectionMode::Autonomous) {
      if (running) {
        if (running->started->load()) backoff.reset();
        co_await stop_task(running, false);
      }
      retry_at.reset();  // back online, a task starts at once
    } else {
      bool current = co_await program_logs_flag->get();
      if (!current && running) {
        if (running->started->load()) backoff.reset();
        co_await stop_task(running, true);
      }
      // A cleared flag starts a task at once, a back-off in progress or not.
      if (!running && (!current || !retry_at || Clock::now() >= *retry_at)) {
        retry_at.reset();
        auto signal = runtime::watch_channel<bool>(false);
        co_await program_logs_flag->set(true);
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto on_started = [started] { started->store(true); };
        auto handle = runtime::spawn_with_handle(
            ex, send_program_logs(std::move(signal.second), channel_manager, std::move(on_started)));
        running.emplace(RunningTask{std::move(handle), std::move(signal.first), std::move(started)});
      }
    }
    // Nothing to do until the mode or the flag changes (a cleared flag wakes this at once),
    // the task ends by itself or its back-off has passed.
    runtime::TaskHandle watched = running ? running->handle : runtime::TaskHandle{};
    std::optional<Clock::time_point> wake_at = running ? std::nullopt : retry_at;
    co_await (mode->wait_change(mode_epoch) || program_logs_flag->wait_change(flag_epoch) ||
              task_end_or_retry(std::move(watched), wake_at));
  }
}

}  // namespace quillon::parts::cc::cc_handler
