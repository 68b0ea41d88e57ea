#pragma once
// ChannelApiClient: the channel grants from the cloud's REST API.
#include <memory>

#include "channel_manager/manager.hpp"
#include "parts/config.hpp"

namespace quillon::channel_manager {

// Reads the agent ID and secret from the configuration (fatal when missing) and keeps them.
std::shared_ptr<ChannelApiProvider> make_channel_api_client(const parts::config::AgentConfig& config);

}  // namespace quillon::channel_manager
