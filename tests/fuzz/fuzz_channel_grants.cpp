// The cloud's channel grants. A list that decodes encodes to JSON that decodes to the
// same grants; one bad grant fails the whole answer.
#include "channel_manager/api_response.hpp"
#include "fuzz_support.hpp"
#include "util/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quillon;
  auto grants = channel_manager::decode_channel_grants(fuzz::as_text(data, size));
  if (!grants) {
    FUZZ_CHECK(!grants.error().empty());
    return 0;
  }
  nlohmann::json again = nlohmann::json::array();
  for (const auto& g : *grants)
    again.push_back({{"url", g.url},
                     {"channelName", g.channel_name},
                     {"channelType", {{"type", g.channel_type.type}, {"programId", g.channel_type.program_id}}}});
  auto decoded = channel_manager::decode_channel_grants(util::to_json_text(again));
  FUZZ_CHECK(decoded.has_value() && decoded->size() == grants->size());
  for (std::size_t i = 0; i < grants->size(); ++i) {
    const auto& a = (*grants)[i];
    const auto& b = (*decoded)[i];
    FUZZ_CHECK(a.url == b.url && a.channel_name == b.channel_name && a.channel_type.type == b.channel_type.type &&
               a.channel_type.program_id == b.channel_type.program_id);
  }
  return 0;
}
