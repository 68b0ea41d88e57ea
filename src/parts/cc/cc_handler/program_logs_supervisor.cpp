// The program-logs supervisor: keeps one program-logs task running while the agent is
// online, restarts it when the program-logs flag is cleared, stops it while autonomous.
#include <chrono>
#include <optional>

#include "log/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "runtime/watch.hpp"

namespace quillon::parts::cc::cc_handler {

namespace {

constexpr auto kTick = std::chrono::milliseconds(5);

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
  auto ex = co_await asio::this_coro::executor;
  runtime::PeriodicTimer timer(ex, kTick);
  std::optional<RunningTask> running;
  for (;;) {
    co_await timer.tick();
    ConnectionMode now = co_await mode->get();
    if (now == ConnectionMode::Autonomous) {
      if (running) co_await stop_task(running, false);
      continue;
    }
    bool current = co_await program_logs_flag->get();
    if (!current && running) co_await stop_task(running, true);
    if (!running) {
      auto signal = runtime::watch_channel<bool>(false);
      co_await program_logs_flag->set(true);
      auto handle = runtime::spawn_with_handle(ex, send_program_logs(std::move(signal.second), channel_manager));
      running.emplace(RunningTask{std::move(handle), std::move(signal.first)});
    }
  }
}

}  // namespace quillon::parts::cc::cc_handler
