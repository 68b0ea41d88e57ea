#include "parts/cc/command_control.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_state.hpp"
#include "runtime/runtime.hpp"
#include "runtime/supervise.hpp"

namespace quillon::parts::cc {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc";
}

CommandControl CommandControl::create() {
  // The API client and the object each hold their own loaded configuration.
  auto api = api::AgentApi::create();
  (void)api;
  return CommandControl(config::AgentConfig::create());
}

Task<Status> CommandControl::initialize(ModeCell mode, ProgramLogsFlag program_logs_flag) {
  auto ex = co_await asio::this_coro::executor;
  log::info(kTarget, "Parameter 'c2c_reconnect_time' set to {} seconds", c2c_reconnect_time);

  // The long-lived tasks are supervised: one that ends (an exception) is logged and started
  // again after a back-off.
  runtime::spawn_supervised(
      ex, "The online-state supervisor", [mode] { return cc_handler::periodically_check_online_state(mode); },
      std::string(cc_handler::kTarget));

  auto provider = channel_manager::make_channel_api_client(config::AgentConfig::create());
  auto shared_manager =
      std::make_shared<runtime::Locked<channel_manager::ChannelManager>>(std::move(provider));
  {
    auto manager = co_await shared_manager->lock();
    auto init = co_await manager->initialize(program_logs_flag);
    if (init) log::info(kTarget, "Channel manager initialized successfully.");
    else log::error(kTarget, "Failed to initialize channel manager: {}", init.error().debug());
  }

  runtime::spawn(ex, cc_handler::start_queue_worker_loop(mode, shared_manager, program_logs_flag),
                 std::string(cc_handler::kTarget));
  runtime::spawn_supervised(
      ex, "The program-logs supervisor",
      [mode, shared_manager, program_logs_flag] {
        return cc_handler::program_logs_supervisor(mode, shared_manager, program_logs_flag);
      },
      std::string(cc_handler::kTarget));
  runtime::spawn_supervised(
      ex, "The program-state report", [mode] { return send_program_state_to_cloud(mode); },
      "quillon::parts::cc::program_state");
  co_return Status{};
}

}  // namespace quillon::parts::cc
