// The program-logs supervisor: keeps one program-logs task running while the agent is
// online, restarts it when the program-logs flag is cleared, stops it while autonomous.
// It sleeps until the connection mode or the flag changes, and acts at once when one does.
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/watch.hpp"

namespace quillon::parts::cc::cc_handler {

namespace {

struct RunningTask {
  runtime::TaskHandle handle;
  runtime::WatchSender<bool> shutdown;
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
    if (refresh) log::debug(kTarget, "Program logs task stopped gracefully and will be restarted.");
    else log::debug(kTarget, "Program logs task stopped gracefully.");
  } else {
    log::error(kTarget, "Program logs task failed to finish gracefully: {}", runtime::describe_exception(failure));
  }
  running.reset();
}

}  // namespace

Task<void> program_logs_supervisor(ModeCell mode, channel_manager::SharedChannelManager channel_manager,
                                   ProgramLogsFlag program_logs_flag) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::optional<RunningTask> running;
  for (;;) {
    // Taken before the values are read: a change made after the reads still wakes the wait below.
    auto mode_epoch = mode->change_epoch();
    auto flag_epoch = program_logs_flag->change_epoch();
    ConnectionMode now = co_await mode->get();
    if (now == ConnectionMode::Autonomous) {
      if (running) co_await stop_task(running, false);
    } else {
      bool current = co_await program_logs_flag->get();
      if (!current && running) co_await stop_task(running, true);
      if (!running) {
        auto signal = runtime::watch_channel<bool>(false);
        co_await program_logs_flag->set(true);
        auto handle = runtime::spawn_with_handle(ex, send_program_logs(std::move(signal.second), channel_manager));
        running.emplace(RunningTask{std::move(handle), std::move(signal.first)});
      }
    }
    // Nothing to do until the mode or the flag changes (a cleared flag wakes this at once).
    co_await (mode->wait_change(mode_epoch) || program_logs_flag->wait_change(flag_epoch));
  }
}

}  // namespace quillon::parts::cc::cc_handler
