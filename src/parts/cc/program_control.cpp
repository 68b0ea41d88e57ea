// Program control handlers (placeholder until the container manager lands).
#include "parts/cc/handlers.hpp"

namespace quillon::parts::cc {
Task<void> handle_start_program_message(nlohmann::json, ProgramLogsFlag) { co_return; }
Task<void> handle_stop_program_message(nlohmann::json, ProgramLogsFlag) { co_return; }
Task<void> handle_remove_program_message(nlohmann::json, ProgramLogsFlag) { co_return; }
}  // namespace quillon::parts::cc
