#pragma once
// The device's routing table, as `ip --json route list` prints it, reduced to
// destination, gateway and device of each route.
#include <optional>
#include <string>
#include <vector>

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
// Runs `ip --json route list` (no shell, found on PATH) and maps its output.
Expected<LocalState> get_local_state();
// {"localRouteTable":[{"destination":..,"gateway":..|null,"device":..},...]}
std::string local_state_json(const LocalState& state);

}  // namespace quillon::parts::api
