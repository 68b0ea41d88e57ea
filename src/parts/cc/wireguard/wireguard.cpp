/*
 * Reports the machine's routes to the cloud, fetches the WireGuard configuration from it, and
 * switches the interface and packet forwarding through system commands. The two API calls are
 * coroutines that log their own failures, so a caller learns at most whether a configuration
 * arrived. The command functions are plain calls that wait for the child process and therefore
 * belong on a thread that may block. The functions share no state and do not call one another in
 * sequence: the caller decides the order of down, file update and up.
 */
#include "parts/cc/wireguard/wireguard.hpp"

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc::wireguard {
namespace {

constexpr std::string_view kTarget = "quillon::parts::cc::wireguard";
using errors::ErrorCode;
using errors::with_code;

// `sudo wg-quick <action> <interface>`; a failure is logged with `code` and the tool's own words.
bool run_wg_quick(const char* action, const std::string& iface, ErrorCode code) {
  auto run = util::run_process("sudo", {"wg-quick", action, iface});
  // Two separate failures: here the command could not be run and only the runner's error exists;
  // below it ran and exited non-zero, so its error output is logged.
  if (!run) {
    log::error(kTarget, "{}. {}", with_code(code), run.error());
    return false;
  }
  if (run->exit_status != 0) {
    log::error(kTarget, "{}. {}", with_code(code), util::utf8_lossy(run->err));
    return false;
  }
  return true;
}
}  // namespace

Task<void> api_req_push_local_state_to_cloud() {
  auto api = api::AgentApi::create();
  auto read_routes = [] { return api::get_local_state(); };
  // The routing table is read through run_blocking so that the read does not hold up the thread
  // running this coroutine.
  auto state = co_await runtime::run_blocking(std::move(read_routes));
  if (!state) {
    // No report can be built from this table; the WireGuard update goes on without it.
    log::error(kTarget, "Could not read the local routing table: {}", state.error());
    co_return;
  }
  // Skipped routes do not stop the report; the remaining ones are still sent.
  if (state->skipped_routes > 0)
    log::debug(kTarget, "Left {} route(s) without a destination or device out of the report", state->skipped_routes);
  auto resp = co_await api.send_authenticated("POST", "/agent/authenticated/local-state", api::local_state_json(*state));
  if (!resp) {
    log::error(kTarget, "{}. Error: {}", with_code(ErrorCode::E10011), resp.error().message);
  } else if (resp->status == 200) {
    log::info(kTarget, "Informed cloud of local system state.");
  } else {
    log::error(kTarget, "{} Status code of {}.", with_code(ErrorCode::E10011), resp->status);
  }
}

Expected<CloudLinkGetWireguardConfigResponse> decode_wireguard_config_response(std::string_view body) {
  auto j = util::parse_json(body);
  if (!j) return unexpected(j.error());
  // Only the presence of the string is checked here. Its Base64 content is passed on undecoded, so
  // a damaged file shows up only when the caller decodes it.
  auto file = util::require_string(*j, "wireguardConfigFile");
  if (!file) return unexpected(file.error());
  return CloudLinkGetWireguardConfigResponse{std::move(*file)};
}

Task<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config() {
  auto api = api::AgentApi::create();
  auto resp = co_await api.send_authenticated("GET", "/agent/authenticated/cloud-link/config", std::nullopt);
  if (!resp) {
    log::error(kTarget, "{}. Error: {}", with_code(ErrorCode::E10015), resp.error().message);
    co_return std::nullopt;
  }
  // An answer with another status is dropped before its body is looked at, so an error page is
  // never parsed as a configuration.
  if (resp->status != 200) {
    log::error(kTarget, "{}. Status code of {}.", with_code(ErrorCode::E10015), resp->status);
    co_return std::nullopt;
  }
  auto decoded = decode_wireguard_config_response(resp->body);
  if (!decoded) {
    log::error(kTarget, "{}. The answer could not be decoded: {}", with_code(ErrorCode::E10015), decoded.error());
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

bool bring_down_wireguard_interface(std::string_view name) {
  const std::string iface(name);
  auto check = util::run_process("ip", {"link", "show", iface}, util::Capture::None);
  if (!check) log::error(kTarget, "{}. Checked for interface {}", with_code(ErrorCode::E10014), iface);
  // An absent interface is an ordinary case, logged as information, and wg-quick is not started.
  // The test of check comes first because there is no exit status to read when ip itself could not
  // be run.
  if (!check || check->exit_status != 0) {
    log::info(kTarget, "Could not find interface {} to bring down.", iface);
    return false;
  }
  return run_wg_quick("down", iface, ErrorCode::E10012);
}

bool bring_up_wireguard_interface(std::string_view name) {
  return run_wg_quick("up", std::string(name), ErrorCode::E10013);
}

void enable_packet_forwarding() {
  // This sets the running kernel's value for IPv4 only and does not survive a reboot; repeating it
  // when forwarding is already on changes nothing.
  auto run = util::run_process("sudo", {"sysctl", "net.ipv4.ip_forward=1"}, util::Capture::None);
  if (run && run->exit_status == 0) log::info(kTarget, "Kernel packet forwarding enabled");
  else log::error(kTarget, "Could not enable kernel packet forwarding (second layer)");
}

}  // namespace quillon::parts::cc::wireguard
