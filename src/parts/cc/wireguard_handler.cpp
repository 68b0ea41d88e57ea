// WireGuard runs: on the "wireguard:let-latest-config" command and on each return to
// online mode. Runs coalesce: at most one in progress and one waiting, further triggers
// merged into the waiting one, which fetches the configuration only when its turn comes.
// So the interface commands and file writes of two runs never interleave, and a flapping
// link does not queue a run per return to online (each takes the tunnel down and up).
#include <time.h>

#include <chrono>

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/handlers.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "parts/cc/wireguard_run.hpp"
#include "runtime/blocking.hpp"
#include "runtime/coalesced_runs.hpp"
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
  // The commands run on the io_context with their deadlines, the pause is a timer and the
  // flushed write runs on the blocking pool: a slow or hung wg-quick holds no thread.
  log::info(kTarget, "Bringing down interface {}", name);
  (void)co_await wireguard::bring_down_wireguard_interface(name);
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
  if (written)
    log::info(kTarget, "Wireguard interface configuration file updated successfully");
  else
    log::error(kTarget, "Could not update local Wireguard interface configuration file");

  log::info(kTarget, "Bringing up interface {}", name);
  bool up = co_await wireguard::bring_up_wireguard_interface(name);
  log::info(kTarget, "Ensuring packet forwarding is enabled");
  co_await wireguard::enable_packet_forwarding();

  if (written && up) {
    log::info(kTarget, "Wireguard interface restarted successfully");
    co_return true;
  }
  log::error(kTarget, "Could not restart the local Wireguard interface");
  co_return false;
}

Task<void> get_latest_wireguard_config() {
  // A waiting run looks at the clock only once its turn has come.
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
  // Never destroyed: a run may still be going while the process exits.
  static auto* runs = new runtime::CoalescedRuns([] { return get_latest_wireguard_config(); }, std::string(kTarget));
  switch (runs->trigger(ex)) {
    case runtime::CoalescedRuns::Triggered::Started:
      break;
    case runtime::CoalescedRuns::Triggered::Queued:
      log::debug(kTarget, "A WireGuard run is in progress; the next one waits for it.");
      break;
    case runtime::CoalescedRuns::Triggered::Merged:
      log::debug(kTarget, "A WireGuard run is already waiting; this request is merged into it.");
      break;
  }
}

Task<void> handle_request_to_get_latest_wireguard_config() {
  log::info(kTarget, "Responding to request to get latest Wireguard config.");
  auto ex = co_await asio::this_coro::executor;
  spawn_latest_wireguard_config(ex);
}

}  // namespace quillon::parts::cc
