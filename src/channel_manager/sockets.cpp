// Opening a channel's WebSocket and admitting a granted channel into the map.
#include "channel_manager/sockets.hpp"

namespace quillon::channel_manager {

Task<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url, net::WebSocketLimits limits) {
  auto ws = co_await net::WebSocket::connect(std::move(url), limits);
  if (!ws) co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, std::move(ws).error()));
  co_return std::move(*ws);
}

Task<ChannelResult<>> ChannelManager::add_managed_channel(const ChannelGrant& grant,
                                                          parts::cc::ProgramLogsFlag program_logs_flag) {
  {
    // Held while the socket opens: every other channel operation waits meanwhile.
    auto channels = co_await managed_channels_->lock();
    if (grant.channel_type.type != kProgramLogChannelType)
      co_return unexpected(
          ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
    std::string program_id = grant.channel_type.program_id;
    auto ws = co_await get_web_socket(grant.url, socket_limits_);
    if (!ws) co_return unexpected(std::move(ws).error());
    auto socket = std::make_shared<runtime::Locked<Socket>>(std::move(*ws), std::move(program_id));
    // A socket already under that name is replaced; it closes when its last holder lets go.
    (*channels)[grant.channel_name] = std::move(socket);
  }
  notify_channels_changed();
  // The new channel needs a tailer: ask the program-logs supervisor for a restart.
  co_await program_logs_flag->set(false);
  co_return ChannelResult<>{};
}

}  // namespace quillon::channel_manager
