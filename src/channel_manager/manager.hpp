#pragma once
// ChannelManager: keeps the program log channels in step with the cloud's grants and is
// the only way log messages reach a channel.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel_manager/api_response.hpp"
#include "channel_manager/events.hpp"
#include "net/websocket.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/async_mutex.hpp"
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

class Socket;  // one open channel and its owner task (sockets.hpp)
using SharedSocket = std::shared_ptr<Socket>;
using ChannelMap = std::map<std::string, SharedSocket>;
struct AdmissionState;  // admissions under way, back-off per URL, the latest grant list

class ChannelManager {
 public:
  // `socket_limits`: time and size limits of every channel's WebSocket (tests shorten them).
  // `events`: told when a channel is lost or answered (may be empty).
  explicit ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, net::WebSocketLimits socket_limits = {},
                          std::shared_ptr<ChannelEvents> events = {});

  // Admits the granted channels (waiting for those admissions) and starts the keep-alive
  // and refresh tasks, whatever the outcome. A grant that cannot be admitted is skipped;
  // the first such failure is the result, after every grant was tried.
  Task<ChannelResult<>> initialize(parts::cc::ProgramLogsFlag program_logs_flag);
  // Starts the admission of every granted name not in the map, and waits for those it
  // started (first failure returned). A name whose admission is under way already, or whose
  // URL failed lately and waits out its back-off, is left alone and not waited for.
  Task<ChannelResult<>> update_managed_channels(parts::cc::ProgramLogsFlag program_logs_flag);
  // Admits one grant: opens its socket without holding the map, then inserts it and starts
  // its owner. When the map is full, a channel whose name the latest grant list does not
  // hold makes room; without one the grant is refused.
  Task<ChannelResult<>> add_managed_channel(const ChannelGrant& grant, parts::cc::ProgramLogsFlag program_logs_flag);
  // The senders hand their messages to the first channel serving the program and wait for
  // its owner's outcome; the map is held only for the look-up. A failure is NoChannelFound
  // or CannotSendMsgErr; the caller decides what it means for the program's position
  // (`position_timestamp` is the caller's and is not used here).
  Task<ChannelResult<>> send_program_log(std::string program_id, std::string message, std::string timestamp);
  Task<ChannelResult<>> send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                std::string position_timestamp);
  // Whether a channel of that name is in the map (takes the map lock briefly).
  Task<bool> has_channel(std::string channel_name);

  // The manager's tasks; each call starts one task and returns at once.
  // Channel refresh: every 5 s, starts the admissions update_managed_channels would, without
  // waiting for them (each logs its own failure).
  Task<void> handle_channels(parts::cc::ProgramLogsFlag program_logs_flag);
  // Keep-alive: every 3 s (plus the pass), one keep_alive_pass.
  Task<void> handle_keep_alives();

  // One keep-alive pass over a snapshot of the map, every channel at once (no lock is held
  // while pinging or pausing): logs the table, removes channels with 3 pings in flight or
  // a ping not written within the write limit, pings the rest.
  Task<void> keep_alive_pass();

  std::shared_ptr<ChannelApiProvider> api_provider() const { return api_provider_; }
  std::shared_ptr<runtime::Locked<ChannelMap>> managed_channels() const { return managed_channels_; }
  const net::WebSocketLimits& socket_limits() const { return socket_limits_; }
  const std::shared_ptr<ChannelEvents>& events() const { return events_; }

 private:
  // Starts the admissions of the granted names absent from the map; `wait`: waits for them.
  Task<ChannelResult<>> admit(std::vector<ChannelGrant> grants, parts::cc::ProgramLogsFlag program_logs_flag,
                              bool log_new, bool wait);
  Task<ChannelResult<>> refresh(parts::cc::ProgramLogsFlag program_logs_flag, bool wait);

 public:
  // The refresh task's round: fetches the grants and starts the admissions without waiting.
  Task<ChannelResult<>> refresh_without_waiting(parts::cc::ProgramLogsFlag program_logs_flag);

 private:
  // Takes `socket` out of the map when it is still the entry under `name`, and stops it.
  Task<void> remove_channel(const std::string& name, const SharedSocket& socket);

  std::shared_ptr<ChannelApiProvider> api_provider_;
  std::shared_ptr<runtime::Locked<ChannelMap>> managed_channels_;
  std::shared_ptr<AdmissionState> admissions_;
  net::WebSocketLimits socket_limits_;
  std::shared_ptr<ChannelEvents> events_;
};

// The shared channel manager: one ChannelManager behind an async mutex.
using SharedChannelManager = std::shared_ptr<runtime::Locked<ChannelManager>>;

}  // namespace quillon::channel_manager
