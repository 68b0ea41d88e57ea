#pragma once
// ChannelManager: keeps the program log channels in step with the cloud's grants and is
// the only way log messages reach a channel.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "net/websocket.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/wait_list.hpp"
#include "util/expected.hpp"

namespace quillon::channel_manager {

// The error of every channel operation: a variant and the text it carries.
class ChannelProviderErr {
 public:
  enum class Kind {
    WebSocketConnErr,
    UnknownWebSocketTypeReturned,
    CannotSendMsgErr,
    NoChannelFound,
    NoGrants,
    TimeoutErr,
    NoAcknowledgmentErr,
    SocketErr,
  };
  ChannelProviderErr() = default;
  ChannelProviderErr(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Display form: fixed prefix + text, e.g. "No channel grants: No channel grants found."
  std::string display() const;
  // Debug form: variant name + quoted text, e.g. NoGrants("No channel grants found.")
  std::string debug() const;

 private:
  Kind kind_ = Kind::SocketErr;
  std::string text_;
};

template <class T = void>
using ChannelResult = Expected<T, ChannelProviderErr>;

// Where grants come from; usable from several tasks at once.
class ChannelApiProvider {
 public:
  virtual ~ChannelApiProvider() = default;
  // The current grants, or nothing after a logged failure.
  virtual Task<std::optional<std::vector<ChannelGrant>>> get_channel_grants() = 0;
};

class Socket;  // one open channel (sockets.hpp)
using SharedSocket = std::shared_ptr<runtime::Locked<Socket>>;
using ChannelMap = std::map<std::string, SharedSocket>;

class ChannelManager {
 public:
  // `socket_limits`: time and size limits of every channel's WebSocket (tests shorten them).
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, net::WebSocketLimits socket_limits = {});

  // Admits the granted channels and starts the keep-alive, refresh and message tasks
  // (unless no grants came). A grant that cannot be admitted is skipped; the first such
  // failure is the result, after every grant was tried.
  Task<ChannelResult<>> initialize(parts::cc::ProgramLogsFlag program_logs_flag);
  // Admits granted channels not in the map yet, skipping those that fail (first failure returned).
  Task<ChannelResult<>> update_managed_channels(parts::cc::ProgramLogsFlag program_logs_flag);
  // Admits one grant: opens its socket without holding the map, then inserts it (the map
  // keeps at most kMaxManagedChannels channels).
  Task<ChannelResult<>> add_managed_channel(const ChannelGrant& grant, parts::cc::ProgramLogsFlag program_logs_flag);
  Task<ChannelResult<>> send_program_log(std::string program_id, std::string message, std::string timestamp);
  Task<ChannelResult<>> send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                std::string position_timestamp);
  // Whether a channel of that name is in the map (takes the map lock briefly).
  Task<bool> has_channel(std::string channel_name);

  // The manager's three tasks; each call starts one task and returns at once.
  // Channel refresh: every 5 s, update_managed_channels on this manager's own copy.
  Task<void> handle_channels(parts::cc::ProgramLogsFlag program_logs_flag);
  // Keep-alive: every 3 s (plus the pass), one keep_alive_pass.
  Task<void> handle_keep_alives();
  // Message reader: sleeps until a channel delivers a frame, then applies it under the
  // socket's lock (one frame per channel at a time; the map is held only to take them).
  Task<void> handle_message_processing();

  // One keep-alive pass over a snapshot of the map (the map is not held while pinging or
  // pausing): logs the table, removes channels with 3 pings in flight or a failed ping
  // write, pings the rest.
  Task<void> keep_alive_pass();
  // One read round over a snapshot of the map: at most one frame per channel, 20 ms wait each.
  Task<void> message_processing_cycle();
  // Wakes whoever follows the map (the message reader) when a channel enters or leaves it.
  void notify_channels_changed() const { channels_changed_->notify_all(); }

  std::shared_ptr<ChannelApiProvider> api_provider() const { return api_provider_; }
  std::shared_ptr<runtime::Locked<ChannelMap>> managed_channels() const { return managed_channels_; }
  std::shared_ptr<runtime::WaitList> channels_changed() const { return channels_changed_; }
  const net::WebSocketLimits& socket_limits() const { return socket_limits_; }

 private:
  std::shared_ptr<ChannelApiProvider> api_provider_;
  std::shared_ptr<runtime::Locked<ChannelMap>> managed_channels_;
  std::shared_ptr<runtime::WaitList> channels_changed_;
  net::WebSocketLimits socket_limits_;
};

// The shared channel manager: one ChannelManager behind an async mutex.
using SharedChannelManager = std::shared_ptr<runtime::Locked<ChannelManager>>;

}  // namespace quillon::channel_manager
