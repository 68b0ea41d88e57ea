#pragma once
// ChannelApiClient: the channel grants from the cloud's REST API.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "parts/config.hpp"

namespace quillon::channel_manager {

// GET {cloud API}/agent/authenticated/web-socket-channels with the agent's identity
// headers and a 30-second limit; any 2xx answer holding a JSON array of grants is
// accepted. Every failure is one debug line and no grants. Read-only after
// construction, so calls from several tasks may overlap.
class ChannelApiClient final : public ChannelApiProvider {
 public:
  // Reads the agent ID and secret from the configuration (fatal when missing) and keeps them;
  // a configuration unavailable for lack of descriptors is read again at each call.
  explicit ChannelApiClient(const parts::config::AgentConfig& config);
  Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() override;

 private:
  std::string base_url_;
  std::string agent_id_;
  std::string agent_secret_;
  // False when the configuration could not be read at construction (no descriptor left):
  // each call then reads it anew until one succeeds.
  bool identity_read_;
};

std::shared_ptr<ChannelApiProvider> make_channel_api_client(const parts::config::AgentConfig& config);

}  // namespace quillon::channel_manager
