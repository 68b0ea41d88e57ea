#pragma once
// The command-and-control tasks: online-state supervisor, queue link, message envelope,
// the program-logs supervisor and the program-state task.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "channel_manager/manager.hpp"
#include "net/websocket.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/asio.hpp"
#include "runtime/service_notify.hpp"
#include "util/expected.hpp"

namespace quillon::parts::cc::cc_handler {

inline constexpr std::string_view kTarget = "quillon::parts::cc::cc_handler";

// What the core loops' heartbeats allow (the watchdog is fed only while every loop beats
// within what it announced). The connection-mode cell is held by the message task for the
// whole of a command; a deployment, which may run for hours while it moves, extends the
// allowance of the loops waiting on the cell every minute it makes progress, and is given
// up after 10 minutes without (its acknowledgement and clean-up come on top).
inline constexpr std::chrono::minutes kModeHoldAllowance{35};
// Room for scheduling on a loaded machine on top of a loop's own waits.
inline constexpr std::chrono::seconds kBeatSlack{30};
// One authentication: the call's 30 s deadline, the configuration read and the device
// description's `uname` runs (10 s each), with room to spare.
inline constexpr std::chrono::minutes kAuthenticationAllowance{2};

// The heartbeats of the online-state supervisor and of the command link (its ping task,
// which goes round every 2 s online or not), in the process's set the watchdog watches.
std::shared_ptr<runtime::Heartbeat> online_supervisor_heartbeat();
std::shared_ptr<runtime::Heartbeat> command_link_heartbeat();

// What authentication hands to command and control.
struct ApiSocketCreds {
  std::string channel;
  std::string token;
};

// A fresh AgentApi authenticates; nothing when the cloud cannot be reached now.
Task<std::optional<ApiSocketCreds>> authenticate_to_cloud();

// The online-state supervisor: authenticates every 4 seconds and sets the mode.
Task<void> periodically_check_online_state(ModeCell mode);

// "{base}/{channel}/{subscription}?subscriptionType=Key_Shared&receiverQueueSize=50&token=..."
std::string consumer_url(const std::string& base, const ApiSocketCreds& creds, const std::string& subscription);
// Opens the queue-consumer WebSocket for these credentials (logs its outcome).
Task<std::shared_ptr<net::WebSocket>> create_web_socket_client(ApiSocketCreds creds);

// Starts the ping, connection and message tasks and returns at once.
Task<void> start_queue_worker_loop(ModeCell mode, channel_manager::SharedChannelManager channel_manager,
                                   ProgramLogsFlag program_logs_flag);

// One queue message.
struct MessageEnvelope {
  std::string message_id;
  std::string payload;
  static Expected<MessageEnvelope> decode(std::string_view frame_text);
  // The payload as text, or the failure text.
  Expected<std::string> decode_payload() const;
};

// Handles one text frame: decode, dispatch, acknowledge on `socket`.
Task<void> pre_prepare_message_proc(std::string frame_text, std::shared_ptr<net::WebSocket> socket,
                                    channel_manager::SharedChannelManager channel_manager,
                                    ProgramLogsFlag program_logs_flag);

// The program-logs supervisor: starts, restarts and stops log shipping.
Task<void> program_logs_supervisor(ModeCell mode, channel_manager::SharedChannelManager channel_manager,
                                   ProgramLogsFlag program_logs_flag);

}  // namespace quillon::parts::cc::cc_handler

namespace quillon::parts::cc {
// Parses a command and waits for its handler (target quillon::parts::cc).
Task<void> parse_and_switch_message(std::string payload, channel_manager::SharedChannelManager channel_manager,
                                    ProgramLogsFlag program_logs_flag);
}  // namespace quillon::parts::cc
