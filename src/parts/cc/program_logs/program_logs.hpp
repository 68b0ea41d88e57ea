#pragma once
// The program-logs task: one tailer per deployed program, all stopped together by one
// shutdown signal (a one-value broadcast: true asks them to stop).
#include <functional>
#include <string>

#include "channel_manager/manager.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace quillon::parts::cc::program_logs {

using ShutdownReceiver = runtime::WatchReceiver<bool>;

// Called once the per-program tasks are started (the start succeeded).
using StartedCallback = std::function<void()>;

// Lists the containers and the device's programs, starts a per-program task for every
// program whose container exists, then waits for the shutdown signal. Ends by itself
// (for its supervisor to start it again) when either list cannot be had.
Task<void> start_program_logs(ShutdownReceiver shutdown, channel_manager::SharedChannelManager channel_manager,
                              StartedCallback on_started = {});

// Runs tail_logs for one program until the shutdown signal wakes (a new value, or the
// sender gone); the tailer is then abandoned where it stands. A tailer that ended while
// its container is restarting (or running again, or the engine could not be asked) is
// started again after a back-off (5 s, doubled up to 60 s, back to 5 s after a tailer
// that lasted); one whose container is stopped or gone ends the task.
Task<void> program_log_task(std::string program_id, channel_manager::SharedChannelManager channel_manager,
                            ShutdownReceiver shutdown);

}  // namespace quillon::parts::cc::program_logs

namespace quillon::parts::cc::cc_handler {

// The program-logs task the supervisor starts and stops.
Task<void> send_program_logs(program_logs::ShutdownReceiver shutdown,
                             channel_manager::SharedChannelManager channel_manager,
                             program_logs::StartedCallback on_started = {});

}  // namespace quillon::parts::cc::cc_handler
