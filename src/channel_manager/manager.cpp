// The channel manager: admission of granted channels, the refresh, keep-alive and
// message tasks, and the two log senders.
#include "channel_manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "channel_manager/sockets.hpp"
#include "log/log.hpp"
#include "net/frame_pump.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "runtime/run_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::channel_manager {

namespace {

constexpr std::string_view kTarget = "quillon::channel_manager::manager";
constexpr auto kRefreshPeriod = std::chrono::seconds(5);
constexpr auto kKeepAlivePeriod = std::chrono::seconds(3);
constexpr auto kRepositionPause = std::chrono::seconds(2);
constexpr std::uint16_t kMaxPingsInFlight = 3;
constexpr auto kReadWindow = std::chrono::milliseconds(20);
constexpr std::size_t kChunkSize = 100;
constexpr auto kChunkPause = std::chrono::milliseconds(10);
constexpr std::string_view kNoGrantsText = "No channel grants found.";


ChannelProviderErr no_grants() { return ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, std::string(kNoGrantsText)); }

// What one frame from the cloud does to its channel (`name` in the map), under the socket's lock.
void apply_frame(const std::string& name, Socket& socket, const net::Frame& frame) {
  switch (frame.kind) {
    case net::FrameKind::None:
    case net::FrameKind::End:
    case net::FrameKind::Error:
      break;
    case net::FrameKind::TooLarge:  // the socket has closed itself: the next keep-alive pass removes it
      log::info(kTarget, "Message refused on channel {}: {}", name, frame.data);
      break;
    // Any frame is the cloud answering on the channel: what was written before it has
    // arrived, so the program's position may move again (saved only when it was held, so a
    // peer flooding frames causes no write per frame).
    case net::FrameKind::Text:
    case net::FrameKind::Pong:
      socket.pings_in_flight = 0;
      parts::cc::program_logs::release_log_position(socket.program_id);
      break;
    case net::FrameKind::Binary:
    case net::FrameKind::Ping:
    case net::FrameKind::Close:
      socket.pings_in_flight = 0;
      parts::cc::program_logs::release_log_position(socket.program_id);
      log::debug(kTarget, "Unsupported message type received on channel {}.", name);
      break;
  }
}

// Runs a write to its end even when the calling task is cancelled meanwhile (a tailer
// stopped by the program-logs supervisor): a frame cut off half-way would leave the
// channel's stream unusable for everyone. The caller unwinds at its next wait instead.
Task<Status> write_whole(Task<Status> write) {
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex, std::move(write), runtime::use_awaitable_to_the_end());
}

// A plain text table: a header row and one row per entry.
std::string render_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t w1 = std::string_view("Channel").size(), w2 = std::string_view("Pings in flight").size();
  for (const auto& [a, b] : rows) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  std::string rule = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+";
  auto row = [&](std::string_view a, std::string_view b) {
    return fmt::format("| {:<{}} | {:<{}} |", a, w1, b, w2);
  };
  std::string out = rule + "\n" + row("Channel", "Pings in flight") + "\n" + rule;
  for (const auto& [a, b] : rows) out += "\n" + row(a, b);
  out += "\n" + rule;
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// ChannelProviderErr

namespace {
std::string_view kind_name(ChannelProviderErr::Kind k) {
  switch (k) {
    case ChannelProviderErr::Kind::WebSocketConnErr: return "WebSocketConnErr";
    case ChannelProviderErr::Kind::UnknownWebSocketTypeReturned: return "UnknownWebSocketTypeReturned";
    case ChannelProviderErr::Kind::CannotSendMsgErr: return "CannotSendMsgErr";
    case ChannelProviderErr::Kind::NoChannelFound: return "NoChannelFound";
    case ChannelProviderErr::Kind::NoGrants: return "NoGrants";
    case ChannelProviderErr::Kind::TimeoutErr: return "TimeoutErr";
    case ChannelProviderErr::Kind::NoAcknowledgmentErr: return "NoAcknowledgmentErr";
    case ChannelProviderErr::Kind::SocketErr: return "SocketErr";
  }
  return "SocketErr";
}

std::string_view kind_prefix(ChannelProviderErr::Kind k) {
  switch (k) {
    case ChannelProviderErr::Kind::WebSocketConnErr: return "WebSocket connection failed: ";
    case ChannelProviderErr::Kind::UnknownWebSocketTypeReturned: return "Unknown type of web socket returned: ";
    case ChannelProviderErr::Kind::CannotSendMsgErr: return "Cannot send message: ";
    case ChannelProviderErr::Kind::NoChannelFound: return "No channel found for the given parameter: ";
    case ChannelProviderErr::Kind::NoGrants: return "No channel grants: ";
    case ChannelProviderErr::Kind::TimeoutErr: return "Timeout error: ";
    case ChannelProviderErr::Kind::NoAcknowledgmentErr: return "No ack received error: ";
    case ChannelProviderErr::Kind::SocketErr: return "Socket error: ";
  }
  return "Socket error: ";
}

// Decodes one UTF-8 sequence at `i` of valid UTF-8 text; returns the code point.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  int n = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
  char32_t cp = b & (0x3F >> n);
  for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n + 1;
  return cp;
}

// A quoted string literal with backslash escapes: \" \\ \n \r \t \0, and \u{..} for
// other control characters.
std::string debug_quote(std::string_view raw) {
  std::string text = util::utf8_lossy(raw);
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = next_code_point(text, i);
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF ||
            (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text, start, i - start);
    }
  }
  out += "\"";
  return out;
}
}  // namespace

std::string ChannelProviderErr::display() const { return std::string(kind_prefix(kind_)) + text_; }

std::string ChannelProviderErr::debug() const { return std::string(kind_name(kind_)) + "(" + debug_quote(text_) + ")"; }

// ---------------------------------------------------------------------------
// Admission

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, net::WebSocketLimits socket_limits)
    : api_provider_(std::move(api_provider)),
      managed_channels_(std::make_shared<runtime::Locked<ChannelMap>>()),
      channels_changed_(std::make_shared<runtime::WaitList>()),
      socket_limits_(socket_limits) {}

namespace {
// How many grants are admitted at the same time: a URL that never answers takes up one
// place until its open limit passes, and the grants beside it are admitted meanwhile.
constexpr std::size_t kAdmissionsAtOnce = 16;

// Admits `grants` (each name at most once), kAdmissionsAtOnce at a time, each on a task of
// its own with its own copy of the manager (so it ends well even when the caller is
// stopped meanwhile). `log_new` writes the discovery line of each, in the grants' order,
// as its admission starts. A grant that cannot be admitted is skipped; the first failure
// in the grants' order is the result.
Task<ChannelResult<>> admit_grants(const ChannelManager& manager, std::vector<ChannelGrant> grants,
                                   parts::cc::ProgramLogsFlag program_logs_flag, bool log_new) {
  auto ex = co_await asio::this_coro::executor;
  ChannelResult<> result;
  for (std::size_t start = 0; start < grants.size(); start += kAdmissionsAtOnce) {
    std::size_t end = std::min(grants.size(), start + kAdmissionsAtOnce);
    std::vector<std::shared_ptr<ChannelResult<>>> outcomes;
    std::vector<runtime::TaskHandle> admissions;
    for (std::size_t i = start; i < end; ++i) {
      if (log_new)
        log::info(kTarget, "New channel with name {} discovered. Adding to managed list.", grants[i].channel_name);
      auto outcome = std::make_shared<ChannelResult<>>();
      outcomes.push_back(outcome);
      admissions.push_back(runtime::spawn_with_handle(
          ex, [](ChannelManager copy, ChannelGrant grant, parts::cc::ProgramLogsFlag flag,
                 std::shared_ptr<ChannelResult<>> out) -> Task<void> {
            *out = co_await copy.add_managed_channel(grant, std::move(flag));
          }(manager, std::move(grants[i]), program_logs_flag, outcome)));
    }
    for (std::size_t k = 0; k < admissions.size(); ++k) {
      if (auto failed = co_await admissions[k].join())
        *outcomes[k] = unexpected(ChannelProviderErr(ChannelProviderErr::Kind::SocketErr,
                                                     runtime::describe_exception(failed)));
      if (!*outcomes[k] && result) result = std::move(*outcomes[k]);
    }
  }
  co_return result;
}
}  // namespace

// A grant that cannot be admitted (unknown type, unreachable URL, the channel limit) is
// skipped, so that it holds back none of the grants listed after it; the first such
// failure is the result, once every grant has been tried.
Task<ChannelResult<>> ChannelManager::initialize(parts::cc::ProgramLogsFlag program_logs_flag) {
  ChannelResult<> result;
  if (auto grants = co_await api_provider_->get_channel_grants(); !grants)
    result = unexpected(no_grants());
  else
    result = co_await admit_grants(*this, std::move(*grants), program_logs_flag, false);
  // The tasks start whatever the outcome: a failed start-up or a skipped grant is retried by
  // the refresh like any later failure, instead of leaving the programs without channels
  // until a deployment.
  co_await handle_keep_alives();
  co_await handle_channels(program_logs_flag);
  co_await handle_message_processing();
  co_return result;
}

Task<ChannelResult<>> ChannelManager::update_managed_channels(parts::cc::ProgramLogsFlag program_logs_flag) {
  auto grants = co_await api_provider_->get_channel_grants();
  if (!grants) co_return unexpected(no_grants());
  std::vector<ChannelGrant> absent;
  {
    auto channels = co_await managed_channels_->lock();
    for (auto& grant : *grants) {
      bool listed = std::any_of(absent.begin(), absent.end(),
                                [&](const ChannelGrant& g) { return g.channel_name == grant.channel_name; });
      if (!listed && !channels->contains(grant.channel_name)) absent.push_back(std::move(grant));
    }
  }
  co_return co_await admit_grants(*this, std::move(absent), program_logs_flag, true);
}

Task<bool> ChannelManager::has_channel(std::string channel_name) {
  auto channels = co_await managed_channels_->lock();
  co_return channels->contains(channel_name);
}

// ---------------------------------------------------------------------------
// The three tasks

namespace {

Task<void> refresh_loop(std::shared_ptr<runtime::Locked<ChannelManager>> own_copy,
                        parts::cc::ProgramLogsFlag program_logs_flag) {
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kRefreshPeriod);
  for (;;) {
    co_await timer.tick();
    auto manager = co_await own_copy->lock();
    auto updated = co_await manager->update_managed_channels(program_logs_flag);
    if (!updated) log::debug(kTarget, "Failed to update managed channels: {}", updated.error().display());
  }
}

Task<void> keep_alive_loop(ChannelManager manager) {
  for (;;) {
    log::debug(kTarget, "Pinging program channels.");
    co_await runtime::sleep_for(kKeepAlivePeriod);
    co_await manager.keep_alive_pass();
  }
}

// The message reader. One pump per channel waits on its WebSocket's frames (without any
// lock) and hands them over one at a time (net::FramePump); the reader sleeps until a pump
// has a frame or the map changes, then applies each handed-over frame under the map lock
// and the socket's lock, exactly as a polling round would. Nothing wakes while the
// channels are quiet.
struct Pump {
  std::weak_ptr<runtime::Locked<Socket>> record;
  net::FramePump pump;
};
// Keyed by the socket record's address; the weak reference tells a reused address apart.
using Pumps = std::map<const void*, Pump>;

// Pumps follow the map: one for every channel in it, none for channels that left it (their
// connection can then close). The map is held only to compare and to take the handed-over
// frames; the sockets are locked after it is let go (a socket may be held by a write that
// waits on its peer), and each frame is applied under its socket's lock.
Task<void> apply_delivered_frames(const ChannelManager& manager, Pumps& pumps,
                                  const std::shared_ptr<runtime::WaitList>& delivered) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::pair<std::string, SharedSocket>> unpumped;
  std::vector<std::tuple<std::string, SharedSocket, net::Frame>> frames;
  {
    auto channels = co_await manager.managed_channels()->lock();
    for (auto it = pumps.begin(); it != pumps.end();) {
      bool kept = false;
      if (auto record = it->second.record.lock())
        for (const auto& entry : *channels) kept = kept || entry.second == record;
      it = kept ? std::next(it) : pumps.erase(it);  // an erased pump stops
    }
    for (const auto& [name, record] : *channels) {
      auto pump = pumps.find(record.get());
      if (pump == pumps.end()) {
        unpumped.emplace_back(name, record);
        continue;
      }
      if (auto frame = pump->second.pump.take()) frames.emplace_back(name, record, std::move(*frame));
    }
  }
  for (auto& [name, record] : unpumped) {
    std::shared_ptr<net::WebSocket> ws;
    {
      auto socket = co_await record->lock();
      ws = socket->socket;
    }
    pumps.emplace(record.get(), Pump{record, net::FramePump(ex, std::move(ws), delivered)});
  }
  for (auto& [name, record, frame] : frames) {
    auto socket = co_await record->lock();
    apply_frame(name, *socket, frame);
  }
}

Task<void> message_loop(ChannelManager manager) {
  using namespace asio::experimental::awaitable_operators;
  auto delivered = std::make_shared<runtime::WaitList>();
  auto changed = manager.channels_changed();
  Pumps pumps;
  for (;;) {
    // Epochs first: a frame or a map change after the round below still wakes the wait.
    auto delivered_epoch = delivered->epoch();
    auto changed_epoch = changed->epoch();
    co_await apply_delivered_frames(manager, pumps, delivered);
    co_await (delivered->wait(delivered_epoch) || changed->wait(changed_epoch));
  }
}

}  // namespace

Task<void> ChannelManager::handle_channels(parts::cc::ProgramLogsFlag program_logs_flag) {
  auto own_copy = std::make_shared<runtime::Locked<ChannelManager>>(*this);
  runtime::spawn(co_await asio::this_coro::executor, refresh_loop(std::move(own_copy), std::move(program_logs_flag)),
                 std::string(kTarget));
}

Task<void> ChannelManager::handle_keep_alives() {
  runtime::spawn(co_await asio::this_coro::executor, keep_alive_loop(*this), std::string(kTarget));
}

Task<void> ChannelManager::handle_message_processing() {
  runtime::spawn(co_await asio::this_coro::executor, message_loop(*this), std::string(kTarget));
}

Task<void> ChannelManager::keep_alive_pass() {
  // The pass works from a snapshot of the map: a ping write (up to the write limit) or a
  // 2-second pause holds only that channel's socket, never the map, so the other
  // channels' senders, admissions and reads go on meanwhile.
  std::vector<std::pair<std::string, SharedSocket>> snapshot;
  {
    auto channels = co_await managed_channels_->lock();
    snapshot.assign(channels->begin(), channels->end());
  }

  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(snapshot.size());
  for (auto& [name, shared_socket] : snapshot) {
    auto socket = co_await shared_socket->lock();
    // Channel names come from the cloud: escaped, so that the block's only line breaks are its own.
    rows.emplace_back(log::escape(name), std::to_string(socket->pings_in_flight));
  }
  log::debug_block(kTarget, "\n{}", render_table(rows));

  std::vector<std::pair<std::string, SharedSocket>> removed;
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    bool remove = false;
    {
      auto& shared_socket = it->second;
      auto socket = co_await shared_socket->lock();
      if (socket->pings_in_flight >= kMaxPingsInFlight) {
        log::debug(kTarget, "Channel '{}' failed to respond after {} pings. Removing it.", it->first,
                   socket->pings_in_flight);
        remove = true;
      } else if (auto pinged = co_await socket->socket->send_ping(); !pinged) {
        remove = true;
      } else if (socket->pings_in_flight == 0) {
        socket->pings_in_flight = 1;
      } else {
        // An earlier ping is still unanswered: shipped lines may not have arrived.
        parts::cc::program_logs::hold_log_position(socket->program_id);
        log::debug(kTarget, "Instructed to re-position the logs for program_id {}", socket->program_id);
        co_await runtime::sleep_for(kRepositionPause);
        ++socket->pings_in_flight;
      }
      // A lost channel: what was written to it may not have arrived; the position stops
      // until the cloud answers on a channel of the program again.
      if (remove) parts::cc::program_logs::hold_log_position(socket->program_id);
    }
    if (remove) removed.push_back(std::move(*it));
  }
  if (removed.empty()) co_return;
  {
    // Only the entry the pass saw goes: a socket admitted under that name meanwhile stays.
    auto channels = co_await managed_channels_->lock();
    for (const auto& [name, shared_socket] : removed)
      if (auto found = channels->find(name); found != channels->end() && found->second == shared_socket)
        channels->erase(found);
  }
  removed.clear();  // the last references outside the map go here, outside its lock
  notify_channels_changed();
}

Task<void> ChannelManager::message_processing_cycle() {
  std::vector<std::pair<std::string, SharedSocket>> snapshot;
  {
    auto channels = co_await managed_channels_->lock();
    snapshot.assign(channels->begin(), channels->end());
  }
  for (auto& [name, shared_socket] : snapshot) {
    auto socket = co_await shared_socket->lock();
    apply_frame(name, *socket, co_await socket->socket->next_frame(kReadWindow));
  }
}

// ---------------------------------------------------------------------------
// Senders

namespace {
// How a send ended. Without a channel for the program, or after a failed write, the
// program's position is held (it stops moving until the cloud answers on its channel) and
// moved back to at most `timestamp` minus 60 s, so that the lines are offered again. A
// failed write is a CannotSendMsgErr with the socket's text; one that passed its deadline
// carries the timeout's text, and its connection is closed, so the next keep-alive pass
// drops the channel as for any failed write.
ChannelResult<> sender_outcome(const std::string& program_id, bool matched, Status written,
                               const std::string& timestamp) {
  if (!matched) {
    parts::cc::program_logs::hold_log_position(program_id, timestamp);
    return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id));
  }
  if (!written) {
    parts::cc::program_logs::hold_log_position(program_id, timestamp);
    return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, written.error()));
  }
  return ChannelResult<>{};
}
}  // namespace

Task<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                       std::string timestamp) {
  // A snapshot of the map; the write and the position update happen without the map, so a
  // channel whose peer reads slowly holds up no other channel.
  std::vector<SharedSocket> snapshot;
  {
    auto channels = co_await managed_channels_->lock();
    snapshot.reserve(channels->size());
    for (const auto& entry : *channels) snapshot.push_back(entry.second);
  }

  bool matched = false;
  Status written;
  for (const auto& shared_socket : snapshot) {
    auto socket = co_await shared_socket->lock();
    if (socket->program_id != program_id) continue;
    matched = true;
    std::string text = util::to_json_text(parts::cc::program_logs::create_payload(message, timestamp));
    written = co_await write_whole(socket->socket->send_text(std::move(text)));
    log::debug(kTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
    break;
  }
  co_return sender_outcome(program_id, matched, std::move(written), timestamp);
}

Task<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                              std::string position_timestamp) {
  std::vector<std::string> names;
  {
    auto channels = co_await managed_channels_->lock();
    names.reserve(channels->size());
    for (const auto& entry : *channels) names.push_back(entry.first);
  }

  bool matched = false;
  Status written;
  for (const auto& name : names) {
    SharedSocket shared_socket;
    {
      auto channels = co_await managed_channels_->lock();
      auto it = channels->find(name);
      if (it == channels->end()) continue;
      shared_socket = it->second;
    }
    auto socket = co_await shared_socket->lock();
    if (socket->program_id != program_id) continue;
    matched = true;
    for (std::size_t start = 0; start < messages.size(); start += kChunkSize) {
      std::size_t end = std::min(messages.size(), start + kChunkSize);
      std::vector<std::string> chunk(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(start)),
                                     std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(end)));
      written = co_await write_whole(socket->socket->send_texts(chunk));
      if (!written) break;
      co_await runtime::sleep_for(kChunkPause);
    }
    log::debug(kTarget, "Sent {} logs for batching.", messages.size());
    break;
  }
  co_return sender_outcome(program_id, matched, std::move(written), position_timestamp);
}

}  // namespace quillon::channel_manager
