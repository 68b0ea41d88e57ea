#pragma once
// CommandControl: builds and starts every long-running command-and-control task.
#include "parts/cc/cc_global.hpp"
#include "parts/config.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::cc {

// Seconds between two online-state checks.
inline constexpr int c2c_reconnect_time = 4;

class CommandControl {
 public:
  // Loads the configuration (twice, as the channel client and the API client each
  // hold their own copy); a missing or malformed file is fatal.
  static CommandControl create();

  // Starts the command-and-control tasks; returns once they are started and the
  // channel manager has been initialised.
  Task<Status> initialize(ModeCell mode, ProgramLogsFlag program_logs_flag);

 private:
  explicit CommandControl(config::AgentConfig cfg) : config_(std::move(cfg)) {}
  // Held for the life of command and control, as loaded at start-up.
  config::AgentConfig config_;
};

}  // namespace quillon::parts::cc
