#pragma once
// One open program channel.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "channel_manager/manager.hpp"
#include "net/websocket.hpp"

namespace quillon::channel_manager {

// The channel's connection, the program whose logs it carries, and the keep-alive pings
// sent since the cloud last sent anything. Used only under its own mutex (SharedSocket).
class Socket {
 public:
  Socket(std::shared_ptr<net::WebSocket> s, std::string program_id)
      : socket(std::move(s)), program_id(std::move(program_id)) {}
  std::shared_ptr<net::WebSocket> socket;
  std::string program_id;
  std::uint16_t pings_in_flight = 0;
};

// The channel type the agent admits.
inline constexpr std::string_view kProgramLogChannelType = "program-log-channel";

// The most channels the agent keeps open. One channel carries one program's logs, and an
// edge device runs a few dozen programs at most (each a container with its own bundle);
// the limit sits well above that and keeps a cloud that grants thousands of channels from
// using up the agent's descriptors. A grant past it is refused with channel_limit_reached().
inline constexpr std::size_t kMaxManagedChannels = 256;
ChannelProviderErr channel_limit_reached();

// Opens the channel's WebSocket (URL unchanged; TLS verified for wss);
// WebSocketConnErr with the client's text on failure.
Task<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url, net::WebSocketLimits limits = {});

}  // namespace quillon::channel_manager
