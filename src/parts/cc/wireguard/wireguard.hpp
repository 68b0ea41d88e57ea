#pragma once
// The WireGuard link: the routing-table report, the configuration download and the
// interface commands (`ip`, `sudo wg-quick`, `sudo sysctl`, run directly without a shell).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::cc::wireguard {

inline constexpr std::string_view kInterfaceName = "corvane0";
inline constexpr std::string_view kConfigFile = "/etc/wireguard/corvane0.conf";

struct CloudLinkGetWireguardConfigResponse {
  std::string wireguard_config_file;  // Base64 of the wg-quick file
};

// The answer of GET /agent/authenticated/cloud-link/config: {"wireguardConfigFile": "..."}.
Expected<CloudLinkGetWireguardConfigResponse> decode_wireguard_config_response(std::string_view body);
// POST /agent/authenticated/local-state with the routing table; every outcome is logged.
Task<void> api_req_push_local_state_to_cloud();
// GET /agent/authenticated/cloud-link/config; nothing after a logged failure.
Task<std::optional<CloudLinkGetWireguardConfigResponse>> api_req_get_wireguard_config();

// Deadlines of the interface commands: `wg-quick` may wait for DNS to resolve an endpoint
// or run PostUp/PreDown commands, so it gets two minutes; `ip link show` and `sysctl`
// answer at once. A command past its deadline is killed with its process group and the
// step fails as when the command could not be started.
inline constexpr std::chrono::seconds kWgQuickDeadline{120};
inline constexpr std::chrono::seconds kToolDeadline{10};

// True when `wg-quick down` ran and exited 0 (false also when the interface is absent).
Task<bool> bring_down_wireguard_interface(std::string name);
// True when `wg-quick up` ran and exited 0.
Task<bool> bring_up_wireguard_interface(std::string name);
// `sysctl net.ipv4.ip_forward=1`; the outcome is only logged.
Task<void> enable_packet_forwarding();

}  // namespace quillon::parts::cc::wireguard
