#pragma once
// The command handlers the dispatcher routes to, one per command type.
#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/asio.hpp"

namespace quillon::parts::cc {

// "deploy:advise": decodes the manifest and runs the deployment to its end.
Task<void> handle_deployment_advise_message(nlohmann::json data, channel_manager::SharedChannelManager channel_manager,
                                            ProgramLogsFlag program_logs_flag);
// "request:start-program" / "request:stop-program" / "request:remove-program".
Task<void> handle_start_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag);
Task<void> handle_stop_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag);
Task<void> handle_remove_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag);
// "request:program-overview": one program-state report.
Task<void> handle_request_program_overview_message();
// "wireguard:let-latest-config": starts a detached WireGuard run and returns at once.
Task<void> handle_request_to_get_latest_wireguard_config();

// Starts one detached WireGuard configuration run (also used on each return to online).
void spawn_latest_wireguard_config(asio::any_io_executor ex);

}  // namespace quillon::parts::cc
