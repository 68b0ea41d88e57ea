#pragma once
// The device's routing table, as `ip --json route list` prints it, reduced to
// destination, gateway and device of each route.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::api {

struct LocalStateRouteEntry {
  std::string destination;
  std::optional<std::string> gateway;
  std::string device;
};

struct LocalState {
  std::vector<LocalStateRouteEntry> local_route_table;
  std::size_t skipped_routes = 0;  // routes without `dst` or `dev`, left out
};

// Maps `ip` JSON output to the report; routes that cannot be mapped are skipped.
// Fails when the text is not a JSON array.
Expected<LocalState> parse_ip_routes(std::string_view ip_json);
// How long `ip --json route list` may take before it is killed and counts as failed.
inline constexpr std::chrono::seconds kIpRouteDeadline{10};
// The bound of its output: 8 MiB. A route prints 60 to 200 bytes of JSON, so this holds
// some 40 000 routes, far more than an edge device's main table (a site router with a few
// thousand routes prints well under 1 MiB). A longer table fails the read: a cut table
// is no JSON.
inline constexpr std::size_t kIpRouteOutputLimit = 8 * 1024 * 1024;

// Runs `ip --json route list` (no shell, found on PATH) on the io_context and maps its
// output.
Task<Expected<LocalState>> get_local_state();
// {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}
std::string local_state_json(const LocalState& state);

}  // namespace quillon::parts::api
