// WireGuard runs: on the "wireguard:let-latest-config" command and on each return to
// online mode. Each run is a detached task of its own; runs are not serialised.
#include <time.h>

#include <chrono>

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/handlers.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "parts/cc/wireguard_run.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "util/base64.hpp"
#include "util/files.hpp"

namespace quillon::parts::cc {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc";
}

bool in_quiet_window(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  return local.tm_hour == 5 && local.tm_min < 3;
}

Task<bool> update_wireguard_config(std::string config_base64) {
  const std::string name(wireguard::kInterfaceName);
  // The commands, the pause and the flushed write hold no worker thread: two runs close
  // together, or a slow wg-quick, must not stall the command link on a small device.
  log::info(kTarget, "Bringing down interface {}", name);
  auto bring_down = [name] { return wireguard::bring_down_wireguard_interface(name); };
  co_await runtime::run_blocking(std::move(bring_down));
  co_await runtime::sleep_for(std::chrono::seconds(5));

  bool written = false;
  auto bytes = util::base64_decode(config_base64);
  if (bytes) {
    // The file holds the interface's private key: owner-only, replaced atomically.
    auto write = [content = std::move(*bytes)] {
      return util::write_file_atomic(std::string(wireguard::kConfigFile), content, 0600, 0600).has_value();
    };
    written = co_await runtime::run_blocking(std::move(write));
  }
  if (written) log::info(kTarget, "Wireguard interface configuration file updated successfully");
  else log::error(kTarget, "Could not update local Wireguard interface configuration file");

  log::info(kTarget, "Bringing up interface {}", name);
  auto bring_up = [name] { return wireguard::bring_up_wireguard_interface(name); };
  bool up = co_await runtime::run_blocking(std::move(bring_up));
  log::info(kTarget, "Ensuring packet forwarding is enabled");
  auto forward = [] { wireguard::enable_packet_forwarding(); };
  co_await runtime::run_blocking(std::move(forward));

  if (written && up) {
    log::info(kTarget, "Wireguard interface restarted successfully");
    co_return true;
  }
  log::error(kTarget, "Could not restart the local Wireguard interface");
  co_return false;
}

Task<void> get_latest_wireguard_config() {
  if (in_quiet_window(std::time(nullptr))) co_return;
  log::info(kTarget, "Initiating request to get latest Wireguard config.");
  auto api = api::AgentApi::create();
  co_await wireguard::api_req_push_local_state_to_cloud();
  auto config = co_await wireguard::api_req_get_wireguard_config();
  if (!config) co_return;
  if (!co_await update_wireguard_config(std::move(config->wireguard_config_file))) co_return;
  (void)co_await api.notify_relay_changes_completed();
}

void spawn_latest_wireguard_config(asio::any_io_executor ex) {
  runtime::spawn(ex, get_latest_wireguard_config(), std::string(kTarget));
}

Task<void> handle_request_to_get_latest_wireguard_config() {
  log::info(kTarget, "Responding to request to get latest Wireguard config.");
  auto ex = co_await asio::this_coro::executor;
  spawn_latest_wireguard_config(ex);
}

}  // namespace quillon::parts::cc
