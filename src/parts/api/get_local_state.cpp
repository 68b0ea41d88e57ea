#include "parts/api/get_local_state.hpp"

#include <nlohmann/json.hpp>

#include "runtime/process.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::api {

Expected<LocalState> parse_ip_routes(std::string_view ip_json) {
  auto j = util::parse_json(ip_json);
  if (!j) return unexpected(j.error());
  if (!j->is_array()) return unexpected("the route list is not a JSON array");
  LocalState state;
  for (const auto& route : *j) {
    auto dst = util::require_string(route, "dst");
    auto dev = util::require_string(route, "dev");
    // One unusable route is counted and passed over rather than failing the report; an empty array
    // is a success with an empty table.
    if (!dst || !dev) {
      ++state.skipped_routes;
      continue;
    }
    std::optional<std::string> gateway;
    // A gateway that is absent or not a string leaves the optional empty, and the route is still
    // kept.
    if (route.contains("gateway") && route["gateway"].is_string()) gateway = route["gateway"].get<std::string>();
    state.local_route_table.push_back({std::move(*dst), std::move(gateway), std::move(*dev)});
  }
  return state;
}

Task<Expected<LocalState>> get_local_state() {
  const runtime::ProcessOptions options{.deadline = kIpRouteDeadline, .output_limit = kIpRouteOutputLimit};
  std::string program = "ip";
  std::vector<std::string> args{"--json", "route", "list"};
  auto run = co_await runtime::run_process(std::move(program), std::move(args), options);
  if (!run) co_return unexpected("could not run ip: " + run.error());
  if (run->exit_status != 0)
    co_return unexpected("ip exited with status " + std::to_string(run->exit_status) + ": " +
                         std::string(util::trim(util::utf8_lossy(run->err))));
  if (!util::is_valid_utf8(run->out)) co_return unexpected("ip printed text that is not UTF-8");
  co_return parse_ip_routes(run->out);
}

std::string local_state_json(const LocalState& state) {
  nlohmann::ordered_json routes = nlohmann::ordered_json::array();
  for (const auto& r : state.local_route_table) {
    nlohmann::ordered_json e;
    e["destination"] = r.destination;
    // A route without a gateway gets an explicit null, so all three keys are present in every
    // entry; skipped_routes is not written.
    e["gateway"] = r.gateway ? nlohmann::ordered_json(*r.gateway) : nlohmann::ordered_json(nullptr);
    e["device"] = r.device;
    routes.push_back(std::move(e));
  }
  nlohmann::ordered_json body;
  body["localRouteTable"] = std::move(routes);
  return util::to_json_text(body);
}

}  // namespace quillon::parts::api
