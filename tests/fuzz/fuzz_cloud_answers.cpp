// The cloud's answers (authentication, its refusal, device programs, the WireGuard
// configuration) and the routing table from `ip --json route list`, all fed the same
// bytes. Decoded values are re-encoded and decoded again to the same value; the routing
// report the agent writes from any accepted table is JSON holding exactly its routes.
#include "fuzz_support.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/api/get_local_state.hpp"
#include "parts/cc/wireguard/wireguard.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"

namespace {
using namespace quillon;
using nlohmann::json;

std::string text(const json& j) { return util::to_json_text(j); }

// Both decoders get the same body, and neither result rules out the other. Whatever one accepts is
// rebuilt from the decoded fields alone, so members of the body that the decoder ignores play no
// part in the comparison.
void authentication(std::string_view body) {
  if (auto a = parts::api::decode_authorize_response(body)) {
    const auto& c = a->command_and_control_channel;
    auto again = parts::api::decode_authorize_response(
        text({{"commandAndControlChannel", {{"channel", c.channel}, {"token", c.token}}}}));
    FUZZ_CHECK(again && again->command_and_control_channel.channel == c.channel &&
               again->command_and_control_channel.token == c.token);
  }
  if (auto m = parts::api::decode_authorize_error(body)) {
    auto again = parts::api::decode_authorize_error(text({{"message", *m}}));
    FUZZ_CHECK(again && *again == *m);
  }
}

void programs(std::string_view body) {
  auto p = parts::api::decode_device_programs(body);
  if (!p) {
    // A refused list must carry an error text; an empty one stops the run.
    FUZZ_CHECK(!p.error().empty());
    return;
  }
  // Starting from an explicit array matters for an empty list: it is written as [], where a
  // default json value would be written as null.
  json list = json::array();
  for (const auto& d : *p) list.push_back({{"id", d.id}, {"name", d.name}, {"hardRealtime", d.hard_realtime}});
  auto again = parts::api::decode_device_programs(text({{"programs", list}}));
  // The sizes are compared first because the loop indexes both lists by the same i.
  FUZZ_CHECK(again && again->size() == p->size());
  for (std::size_t i = 0; i < p->size(); ++i)
    FUZZ_CHECK((*again)[i].id == (*p)[i].id && (*again)[i].name == (*p)[i].name &&
               (*again)[i].hard_realtime == (*p)[i].hard_realtime);
}

void wireguard(std::string_view body) {
  auto w = parts::cc::wireguard::decode_wireguard_config_response(body);
  if (!w) return;
  auto again =
      parts::cc::wireguard::decode_wireguard_config_response(text({{"wireguardConfigFile", w->wireguard_config_file}}));
  FUZZ_CHECK(again && again->wireguard_config_file == w->wireguard_config_file);
  // Text that is not Base64 passes, but accepted text must be in the encoder's own form. "QQ=="
  // decodes to the byte "A" and encodes back unchanged; were "QR==" accepted as "A" too, it would
  // come back as "QQ==" and fail.
  if (auto file = util::base64_decode(w->wireguard_config_file))
    FUZZ_CHECK(util::base64_encode(*file) == w->wireguard_config_file);
}

void routes(std::string_view body) {
  auto state = parts::api::parse_ip_routes(body);
  if (!state) {
    FUZZ_CHECK(!state.error().empty());
    return;
  }
  auto report = util::parse_json(parts::api::local_state_json(*state));
  // The object check has to precede the lookup by key, which throws on an array or a string. On an
  // object without that key the lookup inserts null, which the array check then rejects.
  FUZZ_CHECK(report.has_value() && report->is_object());
  const auto& table = (*report)["localRouteTable"];
  FUZZ_CHECK(table.is_array() && table.size() == state->local_route_table.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto& r = state->local_route_table[i];
    FUZZ_CHECK(table[i]["destination"] == r.destination && table[i]["device"] == r.device);
    // A route without a gateway is reported with a null gateway.
    FUZZ_CHECK(r.gateway ? table[i]["gateway"] == *r.gateway : table[i]["gateway"].is_null());
  }
  // The same routes, written as `ip` prints them, give the same report.
  json ip = json::array();
  for (const auto& r : state->local_route_table) {
    json route = {{"dst", r.destination}, {"dev", r.device}};
    // Here the key is left out instead of being set to null.
    if (r.gateway) route["gateway"] = *r.gateway;
    ip.push_back(route);
  }
  auto again = parts::api::parse_ip_routes(text(ip));
  // Whole reports are compared, so the order of the routes counts as well.
  FUZZ_CHECK(again && parts::api::local_state_json(*again) == parts::api::local_state_json(*state));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::as_text(data, size);
  authentication(body);
  programs(body);
  wireguard(body);
  routes(body);
  return 0;
}
