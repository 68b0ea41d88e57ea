#include "parts/cc/command_control.hpp"

#include "channel_manager/api.hpp"
#include "channel_manager/manager.hpp"
#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_logs/channel_events.hpp"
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
  auto shared_manager = std::make_shared<runtime::Locked<channel_manager::ChannelManager>>(
      std::move(provider), net::WebSocketLimits{}, program_logs::make_position_events());
  // The first admission runs beside the rest of the start-up: a grant whose URL never
  // answers holds up neither the command link, the state report, log shipping nor the
  // local page. It works on a copy (sharing the map), so no sender waits on the shared
  // manager meanwhile.
  runtime::spawn(
      ex,
      [](channel_manager::SharedChannelManager shared, ProgramLogsFlag flag) -> Task<void> {
        channel_manager::ChannelManager manager = co_await shared->get();
        auto init = co_await manager.initialize(std::move(flag));
        if (init)
          log::info(kTarget, "Channel manager initialized successfully.");
        else
          log::error(kTarget, "Failed to initialize channel manager: {}", init.error().debug());
      }(shared_manager, program_logs_flag),
      std::string(kTarget));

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
