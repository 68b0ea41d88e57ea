// Opening a channel's WebSocket and admitting a granted channel into the map.
#include "channel_manager/sockets.hpp"

namespace quillon::channel_manager {

ChannelProviderErr channel_limit_reached() {
  return ChannelProviderErr(ChannelProviderErr::Kind::SocketErr,
                            "the agent keeps at most " + std::to_string(kMaxManagedChannels) + " channels");
}

Task<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url, net::WebSocketLimits limits) {
  auto ws = co_await net::WebSocket::connect(std::move(url), limits);
  if (!ws) co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, std::move(ws).error()));
  co_return std::move(*ws);
}

Task<ChannelResult<>> ChannelManager::add_managed_channel(const ChannelGrant& grant,
                                                          parts::cc::ProgramLogsFlag program_logs_flag) {
  if (grant.channel_type.type != kProgramLogChannelType)
    co_return unexpected(
        ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
  auto full = [&](const ChannelMap& channels) {
    return channels.size() >= kMaxManagedChannels && !channels.contains(grant.channel_name);
  };
  {
    auto channels = co_await managed_channels_->lock();
    if (full(*channels)) co_return unexpected(channel_limit_reached());
  }
  std::string program_id = grant.channel_type.program_id;
  // The socket opens without the map: a URL that never answers (up to the open limit)
  // holds up no other channel's shipping, keep-alive or reading meanwhile.
  auto ws = co_await get_web_socket(grant.url, socket_limits_);
  if (!ws) co_return unexpected(std::move(ws).error());
  auto socket = std::make_shared<runtime::Locked<Socket>>(std::move(*ws), std::move(program_id));
  {
    auto channels = co_await managed_channels_->lock();
    // Other admissions may have filled the map meanwhile; the new socket then closes here.
    if (full(*channels)) co_return unexpected(channel_limit_reached());
    // A socket already under that name is replaced; it closes when its last holder lets go.
    (*channels)[grant.channel_name] = std::move(socket);
  }
  notify_channels_changed();
  // The new channel needs a tailer: ask the program-logs supervisor for a restart.
  co_await program_logs_flag->set(false);
  co_return ChannelResult<>{};
}

}  // namespace quillon::channel_manager
