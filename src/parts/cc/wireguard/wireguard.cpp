#include "parts/cc/wireguard/wireguard.hpp"

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/errors.hpp"
#include "runtime/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc::wireguard {
namespace {

constexpr std::string_view kTarget = "quillon::parts::cc::wireguard";
using errors::ErrorCode;
using errors::with_code;

// `sudo wg-quick <action> <interface>`; a failure (including the deadline) is logged with
// `code` and the tool's own words. Its standard error is cut at 64 KiB, not failed: it
// prints a line per command it runs, and only goes into the failure line.
Task<bool> run_wg_quick(std::string action, std::string iface, ErrorCode code) {
  const runtime::ProcessOptions options{.deadline = kWgQuickDeadline, .overflow = runtime::Overflow::Cut};
  std::string program = "sudo";
  std::vector<std::string> args{"wg-quick", std::move(action), std::move(iface)};
  auto run = co_await runtime::run_process(std::move(program), std::move(args), options);
  if (!run) {
    log::error(kTarget, "{}. {}", with_code(code), run.error());
    co_return false;
  }
  if (run->exit_status != 0) {
    log::error(kTarget, "{}. {}", with_code(code), util::utf8_lossy(run->err));
    co_return false;
  }
  co_return true;
}
}  // namespace

Task<void> api_req_push_local_state_to_cloud() {
  auto api = api::AgentApi::create();
  auto state = co_await api::get_local_state();
  if (!state) {
    // No report can be built from this table; the WireGuard update goes on without it.
    log::error(kTarget, "Could not read the local routing table: {}", state.error());
    co_return;
  }
  if (state->skipped_routes > 0)
    log::debug(kTarget, "Left {} route(s) without a destination or device out of the report", state->skipped_routes);
  auto resp =
      co_await api.send_authenticated("POST", "/agent/authenticated/local-state", api::local_state_json(*state));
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

Task<bool> bring_down_wireguard_interface(std::string iface) {
  const runtime::ProcessOptions options{.deadline = kToolDeadline, .capture = runtime::Capture::None};
  std::string program = "ip";
  std::vector<std::string> args{"link", "show", iface};
  auto check = co_await runtime::run_process(std::move(program), std::move(args), options);
  if (!check) {
    log::error(kTarget, "{}. Checked for interface {}", with_code(ErrorCode::E10014), iface);
    log::debug(kTarget, "The interface check failed: {}", check.error());
  }
  if (!check || check->exit_status != 0) {
    log::info(kTarget, "Could not find interface {} to bring down.", iface);
    co_return false;
  }
  std::string action = "down";
  co_return co_await run_wg_quick(std::move(action), std::move(iface), ErrorCode::E10012);
}

Task<bool> bring_up_wireguard_interface(std::string iface) {
  std::string action = "up";
  co_return co_await run_wg_quick(std::move(action), std::move(iface), ErrorCode::E10013);
}

Task<void> enable_packet_forwarding() {
  const runtime::ProcessOptions options{.deadline = kToolDeadline, .capture = runtime::Capture::None};
  std::string program = "sudo";
  std::vector<std::string> args{"sysctl", "net.ipv4.ip_forward=1"};
  auto run = co_await runtime::run_process(std::move(program), std::move(args), options);
  if (run && run->exit_status == 0) {
    log::info(kTarget, "Kernel packet forwarding enabled");
    co_return;
  }
  if (!run) log::debug(kTarget, "The forwarding command failed: {}", run.error());
  log::error(kTarget, "Could not enable kernel packet forwarding (second layer)");
}

}  // namespace quillon::parts::cc::wireguard
