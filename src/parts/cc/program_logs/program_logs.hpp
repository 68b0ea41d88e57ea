#pragma once
// The program-logs task: one tailer per deployed program, all stopped together by one
// shutdown signal (a one-value broadcast: true asks them to stop).
#include <string>

#include "channel_manager/manager.hpp"
#include "runtime/asio.hpp"
#include "runtime/watch.hpp"

namespace quillon::parts::cc::program_logs {

using ShutdownReceiver = runtime::WatchReceiver<bool>;

// Lists the containers and the device's programs, starts a per-program task for every
// program whose container exists, then waits for the shutdown signal.
Task<void> start_program_logs(ShutdownReceiver shutdown, channel_manager::SharedChannelManager channel_manager);

// Runs tail_logs for one program until it ends or the shutdown signal wakes (a new value,
// or the sender gone); the tailer is then abandoned where it stands.
Task<void> program_log_task(std::string program_id, channel_manager::SharedChannelManager channel_manager,
                            ShutdownReceiver shutdown);

}  // namespace quillon::parts::cc::program_logs

namespace quillon::parts::cc::cc_handler {

// The program-logs task the supervisor starts and stops.
Task<void> send_program_logs(program_logs::ShutdownReceiver shutdown,
                             channel_manager::SharedChannelManager channel_manager);

}  // namespace quillon::parts::cc::cc_handler
