#pragma once
// The program-state report: every program the cloud assigns, with its container's state.
#include "parts/cc/cc_global.hpp"
#include "runtime/asio.hpp"

namespace quillon::parts::cc {

// Builds and sends one report; every failure ends inside.
Task<void> send_local_program_state_to_cloud();
// The periodic task: every 5 s while online.
Task<void> send_program_state_to_cloud(ModeCell mode);

}  // namespace quillon::parts::cc
