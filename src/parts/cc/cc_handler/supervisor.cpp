// The online-state supervisor and authentication for command and control.
#include <chrono>

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/command_control.hpp"
#include "parts/cc/handlers.hpp"
#include "runtime/timers.hpp"

namespace quillon::parts::cc::cc_handler {

// Each call builds a new client and reduces any authorization failure to an empty result, so
// callers learn only that no credentials are available.
Task<std::optional<ApiSocketCreds>> authenticate_to_cloud() {
  auto api = api::AgentApi::create();
  auto answer = co_await api.authorize();
  if (!answer) co_return std::nullopt;
  co_return ApiSocketCreds{answer->command_and_control_channel.channel, answer->command_and_control_channel.token};
}

std::shared_ptr<runtime::Heartbeat> online_supervisor_heartbeat() {
  static const auto beat = runtime::process_heartbeats()->add("the online-state supervisor", kAuthenticationAllowance);
  return beat;
}

Task<void> periodically_check_online_state(ModeCell mode) {
  auto ex = co_await asio::this_coro::executor;
  auto heartbeat = online_supervisor_heartbeat();
  runtime::PeriodicTimer timer(ex, std::chrono::seconds(c2c_reconnect_time));
  for (;;) {
    heartbeat->beat(timer.period() + kBeatSlack);
    co_await timer.tick();
    heartbeat->beat(kAuthenticationAllowance);
    auto creds = co_await authenticate_to_cloud();
    // Both ways lock the mode cell, which a command in progress holds.
    heartbeat->beat_waiting(kModeHoldAllowance);
    if (!creds) {
      auto m = co_await mode->lock();
      if (*m != ConnectionMode::Autonomous) log::info(kTarget, "Transitioning from online mode to autonomous mode.");
      *m = ConnectionMode::Autonomous;
      continue;
    }
    ConnectionMode was = co_await mode->get();
    if (was == ConnectionMode::Autonomous) {
      log::info(kTarget, "Transitioning from autonomous mode to online mode.");
      spawn_latest_wireguard_config(ex);
    }
    co_await mode->set(ConnectionMode::Online);
  }
}

}  // namespace quillon::parts::cc::cc_handler
