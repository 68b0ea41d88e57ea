// Program-state report (placeholder until the container manager lands).
#include "parts/cc/program_state.hpp"

#include "parts/cc/handlers.hpp"

namespace quillon::parts::cc {
Task<void> send_local_program_state_to_cloud() { co_return; }
Task<void> send_program_state_to_cloud(ModeCell) { co_return; }
Task<void> handle_request_program_overview_message() { co_await send_local_program_state_to_cloud(); }
}  // namespace quillon::parts::cc
