#include "parts/cc/command_control.hpp"

#include "log/log.hpp"

namespace quillon::parts::cc {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc";
}

CommandControl CommandControl::create() {
  auto api_config = config::AgentConfig::create();
  auto cfg = config::AgentConfig::create();
  (void)api_config;
  return CommandControl(std::move(cfg));
}

Task<Status> CommandControl::initialize(ModeCell mode, ProgramLogsFlag program_logs_flag) {
  (void)mode;
  (void)program_logs_flag;
  log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);
  co_return Status{};
}

}  // namespace quillon::parts::cc
