#pragma once
// The cloud's channel grants.
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace quillon::channel_manager {

struct ChannelType {
  std::string type;        // only "program-log-channel" is accepted when admitting
  std::string program_id;  // `programId`
};

struct ChannelGrant {
  std::string url;           // ws:// or wss://, opened unchanged
  std::string channel_name;  // `channelName`
  ChannelType channel_type;  // `channelType`
};

// A JSON array of grants. A malformed grant is skipped with a debug line; an answer that is
// no JSON array fails.
Expected<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body);

}  // namespace quillon::channel_manager
