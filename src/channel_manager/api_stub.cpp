// Placeholder until the channel grants client lands.
#include "channel_manager/api.hpp"

namespace quillon::channel_manager {
namespace {
class NoGrants final : public ChannelApiProvider {
 public:
  Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override { co_return std::nullopt; }
};
}  // namespace
std::shared_ptr<ChannelApiProvider> make_channel_api_client(const parts::config::AgentConfig&) {
  return std::make_shared<NoGrants>();
}
}  // namespace quillon::channel_manager
