#pragma once
// State shared across command and control: the connection mode and the program-logs flag.
#include <string_view>

#include "runtime/async_mutex.hpp"

namespace quillon::parts::cc {

enum class ConnectionMode { Online, Autonomous };

inline std::string_view to_string(ConnectionMode m) { return m == ConnectionMode::Online ? "Online" : "Autonomous"; }

// The connection-mode cell: written only by the online-state supervisor.
using ModeCell = runtime::Shared<ConnectionMode>;
// The program-logs flag: false asks the program-logs supervisor to restart log shipping.
using ProgramLogsFlag = runtime::Shared<bool>;

inline ModeCell make_mode_cell() { return runtime::make_shared_locked<ConnectionMode>(ConnectionMode::Autonomous); }
inline ProgramLogsFlag make_program_logs_flag() { return runtime::make_shared_locked<bool>(true); }

}  // namespace quillon::parts::cc
