// The channel manager: admission of granted channels, the refresh and keep-alive tasks,
// and the two log senders.
#include "channel_manager/manager.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "channel_manager/log_message.hpp"
#include "channel_manager/sockets.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quillon::channel_manager {

namespace {

constexpr std::string_view kTarget = "quillon::channel_manager::manager";
constexpr auto kRefreshPeriod = std::chrono::seconds(5);
constexpr auto kKeepAlivePeriod = std::chrono::seconds(3);
constexpr auto kRepositionPause = std::chrono::seconds(2);
constexpr std::uint16_t kMaxPingsInFlight = 3;
constexpr std::size_t kChunkSize = 100;
constexpr auto kChunkPause = std::chrono::milliseconds(10);
constexpr std::string_view kNoGrantsText = "No channel grants found.";

ChannelProviderErr no_grants() {
  return ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, std::string(kNoGrantsText));
}

// A plain text table: a header row and one row per entry.
std::string render_table(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::size_t w1 = std::string_view("Channel").size(), w2 = std::string_view("Pings in flight").size();
  for (const auto& [a, b] : rows) {
    w1 = std::max(w1, a.size());
    w2 = std::max(w2, b.size());
  }
  std::string rule = "+" + std::string(w1 + 2, '-') + "+" + std::string(w2 + 2, '-') + "+";
  auto row = [&](std::string_view a, std::string_view b) { return fmt::format("| {:<{}} | {:<{}} |", a, w1, b, w2); };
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
    case ChannelProviderErr::Kind::WebSocketConnErr:
      return "WebSocketConnErr";
    case ChannelProviderErr::Kind::UnknownWebSocketTypeReturned:
      return "UnknownWebSocketTypeReturned";
    case ChannelProviderErr::Kind::CannotSendMsgErr:
      return "CannotSendMsgErr";
    case ChannelProviderErr::Kind::NoChannelFound:
      return "NoChannelFound";
    case ChannelProviderErr::Kind::NoGrants:
      return "NoGrants";
    case ChannelProviderErr::Kind::TimeoutErr:
      return "TimeoutErr";
    case ChannelProviderErr::Kind::NoAcknowledgmentErr:
      return "NoAcknowledgmentErr";
    case ChannelProviderErr::Kind::SocketErr:
      return "SocketErr";
  }
  return "SocketErr";
}

std::string_view kind_prefix(ChannelProviderErr::Kind k) {
  switch (k) {
    case ChannelProviderErr::Kind::WebSocketConnErr:
      return "WebSocket connection failed: ";
    case ChannelProviderErr::Kind::UnknownWebSocketTypeReturned:
      return "Unknown type of web socket returned: ";
    case ChannelProviderErr::Kind::CannotSendMsgErr:
      return "Cannot send message: ";
    case ChannelProviderErr::Kind::NoChannelFound:
      return "No channel found for the given parameter: ";
    case ChannelProviderErr::Kind::NoGrants:
      return "No channel grants: ";
    case ChannelProviderErr::Kind::TimeoutErr:
      return "Timeout error: ";
    case ChannelProviderErr::Kind::NoAcknowledgmentErr:
      return "No ack received error: ";
    case ChannelProviderErr::Kind::SocketErr:
      return "Socket error: ";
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
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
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

// What the copies of a manager share about admissions. Used under `m` only, never across a
// wait; taken after the map's lock where both are needed.
struct AdmissionState {
  struct Backoff {
    unsigned failures = 0;
    std::chrono::steady_clock::time_point next_try;
  };
  std::mutex m;
  std::set<std::string> admitting;         // names with an admission under way
  std::map<std::string, Backoff> backoff;  // by URL: grants that failed lately
  std::set<std::string> granted;           // the names of the latest grant list
  bool listed = false;                     // a grant list has come at all
};

namespace {

// A grant that failed is tried again after 5 s, then after twice as long each time it fails
// again, up to a minute: a dead URL costs one attempt a minute instead of one per refresh,
// and a channel server back from an outage is used again within a minute.
constexpr auto kBackoffFirst = std::chrono::seconds(5);
constexpr auto kBackoffMost = std::chrono::seconds(60);

std::chrono::steady_clock::duration backoff_after(unsigned failures) {
  auto delay = std::chrono::steady_clock::duration(kBackoffFirst);
  for (unsigned i = 1; i < failures && delay < kBackoffMost; ++i) delay *= 2;
  return std::min<std::chrono::steady_clock::duration>(delay, kBackoffMost);
}

// The grants with each name once: where a name comes twice, the later grant wins, in the
// place of the first.
std::vector<ChannelGrant> one_per_name(std::vector<ChannelGrant> grants) {
  std::map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < grants.size(); ++i) last[grants[i].channel_name] = i;
  std::vector<ChannelGrant> out;
  std::set<std::string> placed;
  for (std::size_t i = 0; i < grants.size(); ++i) {
    const std::string& name = grants[i].channel_name;
    if (placed.contains(name)) continue;
    placed.insert(name);
    out.push_back(std::move(grants[last[name]]));
  }
  return out;
}

// The log message of one line with its RFC 3339 time.
std::string log_message(const std::string& text, const std::string& timestamp) {
  std::optional<util::Instant> created_at;
  if (auto t = util::parse_rfc3339(timestamp)) created_at = *t;
  return log_message_text(text, created_at);
}

}  // namespace

ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> api_provider, net::WebSocketLimits socket_limits,
                               std::shared_ptr<ChannelEvents> events)
    : api_provider_(std::move(api_provider)),
      managed_channels_(std::make_shared<runtime::Locked<ChannelMap>>()),
      admissions_(std::make_shared<AdmissionState>()),
      socket_limits_(socket_limits),
      events_(std::move(events)) {}

Task<ChannelResult<>> ChannelManager::admit(std::vector<ChannelGrant> grants,
                                            parts::cc::ProgramLogsFlag program_logs_flag, bool log_new, bool wait) {
  auto ex = co_await asio::this_coro::executor;
  grants = one_per_name(std::move(grants));
  {
    std::lock_guard lock(admissions_->m);
    admissions_->granted.clear();
    std::set<std::string> urls;
    for (const auto& g : grants) {
      admissions_->granted.insert(g.channel_name);
      urls.insert(g.url);
    }
    admissions_->listed = true;
    // Back-offs of URLs no longer granted go; the map stays as small as the grant list.
    std::erase_if(admissions_->backoff, [&](const auto& entry) { return !urls.contains(entry.first); });
  }
  std::vector<ChannelGrant> absent;
  {
    auto channels = co_await managed_channels_->lock();
    for (auto& grant : grants)
      if (!channels->contains(grant.channel_name)) absent.push_back(std::move(grant));
  }

  struct Started {
    runtime::TaskHandle task;
    std::shared_ptr<ChannelResult<>> outcome;
  };
  std::vector<Started> started;
  const auto now = std::chrono::steady_clock::now();
  for (auto& grant : absent) {
    {
      std::lock_guard lock(admissions_->m);
      if (admissions_->admitting.contains(grant.channel_name)) continue;
      if (auto b = admissions_->backoff.find(grant.url); b != admissions_->backoff.end() && now < b->second.next_try)
        continue;
      admissions_->admitting.insert(grant.channel_name);
    }
    if (log_new) log::info(kTarget, "New channel with name {} discovered. Adding to managed list.", grant.channel_name);
    auto outcome = std::make_shared<ChannelResult<>>();
    // Each admission runs on a task of its own with its own copy of the manager, so it ends
    // well even when the caller stops waiting or is stopped meanwhile.
    auto task = runtime::spawn_with_handle(
        ex,
        [](ChannelManager copy, ChannelGrant g, parts::cc::ProgramLogsFlag flag, std::shared_ptr<ChannelResult<>> out,
           bool log_failure) -> Task<void> {
          ChannelResult<> result;
          try {
            result = co_await copy.add_managed_channel(g, std::move(flag));
          } catch (const std::exception& e) {
            result = unexpected(ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, e.what()));
          }
          {
            auto& state = *copy.admissions_;
            std::lock_guard lock(state.m);
            state.admitting.erase(g.channel_name);
            if (result) {
              state.backoff.erase(g.url);
            } else {
              auto& b = state.backoff[g.url];
              ++b.failures;
              b.next_try = std::chrono::steady_clock::now() + backoff_after(b.failures);
            }
          }
          if (!result && log_failure)
            log::debug(kTarget, "Failed to update managed channels: {}", result.error().display());
          *out = std::move(result);
        }(*this, std::move(grant), program_logs_flag, outcome, !wait));
    started.push_back(Started{std::move(task), std::move(outcome)});
  }
  ChannelResult<> result;
  if (!wait) co_return result;
  for (auto& s : started) {
    co_await s.task.join();
    if (!*s.outcome && result) result = std::move(*s.outcome);
  }
  co_return result;
}

Task<ChannelResult<>> ChannelManager::refresh(parts::cc::ProgramLogsFlag program_logs_flag, bool wait) {
  auto grants = co_await api_provider_->get_channel_grants();
  if (!grants) co_return unexpected(no_grants());
  co_return co_await admit(std::move(*grants), std::move(program_logs_flag), true, wait);
}

// A failed start-up still starts the tasks: a failed fetch or a skipped grant is retried by
// the refresh like any later failure, instead of leaving the programs without channels
// until a deployment.
Task<ChannelResult<>> ChannelManager::initialize(parts::cc::ProgramLogsFlag program_logs_flag) {
  ChannelResult<> result;
  if (auto grants = co_await api_provider_->get_channel_grants(); !grants)
    result = unexpected(no_grants());
  else
    result = co_await admit(std::move(*grants), program_logs_flag, false, true);
  co_await handle_keep_alives();
  co_await handle_channels(program_logs_flag);
  co_return result;
}

Task<ChannelResult<>> ChannelManager::update_managed_channels(parts::cc::ProgramLogsFlag program_logs_flag) {
  co_return co_await refresh(std::move(program_logs_flag), true);
}

Task<bool> ChannelManager::has_channel(std::string channel_name) {
  auto channels = co_await managed_channels_->lock();
  co_return channels->contains(channel_name);
}

Task<ChannelResult<>> ChannelManager::add_managed_channel(const ChannelGrant& grant,
                                                          parts::cc::ProgramLogsFlag program_logs_flag) {
  if (grant.channel_type.type != kProgramLogChannelType)
    co_return unexpected(
        ChannelProviderErr(ChannelProviderErr::Kind::UnknownWebSocketTypeReturned, grant.channel_type.type));
  // With the map full, the first entry the latest grant list does not name (withdrawn
  // grants keep their channels) is the one to make room; none: the map is full.
  auto room = [&](const ChannelMap& channels) -> std::optional<ChannelMap::const_iterator> {
    if (channels.size() < kMaxManagedChannels || channels.contains(grant.channel_name)) return channels.end();
    std::lock_guard lock(admissions_->m);
    if (!admissions_->listed) return std::nullopt;
    for (auto it = channels.begin(); it != channels.end(); ++it)
      if (!admissions_->granted.contains(it->first)) return it;
    return std::nullopt;
  };
  {
    auto channels = co_await managed_channels_->lock();
    if (!room(*channels)) co_return unexpected(channel_limit_reached());
  }
  // The socket opens without the map: a URL that never answers (up to the open limit)
  // holds up no other channel's shipping, keep-alive or reading meanwhile.
  auto ws = co_await get_web_socket(grant.url, socket_limits_);
  if (!ws) co_return unexpected(std::move(ws).error());
  auto ex = co_await asio::this_coro::executor;
  auto socket =
      std::make_shared<Socket>(ex, std::move(*ws), grant.channel_name, grant.channel_type.program_id, events_);
  SharedSocket gone;  // a replaced or evicted channel, stopped outside the map's lock
  {
    auto channels = co_await managed_channels_->lock();
    // Other admissions may have filled the map meanwhile; the new socket then closes here.
    auto made = room(*channels);
    if (!made) co_return unexpected(channel_limit_reached());
    if (*made != channels->end()) {
      log::debug(kTarget, "Channel '{}' is no longer granted. Removing it to admit '{}'.", (*made)->first,
                 grant.channel_name);
      gone = (*made)->second;
      channels->erase(*made);
    }
    auto& entry = (*channels)[grant.channel_name];
    if (entry) gone = std::move(entry);  // the same name again: the new grant replaces it
    entry = socket;
    socket->start();
  }
  if (gone) {
    // What was written to it and not answered yet may not have arrived.
    gone->report_lost();
    gone->stop();
  }
  // The new channel needs a tailer: ask the program-logs supervisor for a restart.
  co_await program_logs_flag->set(false);
  co_return ChannelResult<>{};
}

// ---------------------------------------------------------------------------
// The tasks

namespace {

Task<void> refresh_loop(std::shared_ptr<runtime::Locked<ChannelManager>> own_copy,
                        parts::cc::ProgramLogsFlag program_logs_flag) {
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kRefreshPeriod);
  for (;;) {
    co_await timer.tick();
    ChannelManager manager = co_await own_copy->get();
    auto updated = co_await manager.refresh_without_waiting(program_logs_flag);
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

// One channel's part of a keep-alive pass. True: remove the channel.
Task<bool> keep_alive_step(std::string name, SharedSocket socket, std::chrono::milliseconds write_limit) {
  const std::uint16_t pings = socket->pings_in_flight();
  const std::uint64_t answers = socket->answers();
  if (pings >= kMaxPingsInFlight) {
    log::debug(kTarget, "Channel '{}' failed to respond after {} pings. Removing it.", name, pings);
    co_return true;
  }
  if (!co_await socket->ping(write_limit)) co_return true;
  if (pings == 0) {
    co_await socket->count_ping(answers, 1);
    co_return false;
  }
  // An earlier ping is still unanswered: shipped lines may not have arrived.
  socket->report_lost();
  log::debug(kTarget, "Instructed to re-position the logs for program_id {}", socket->program_id());
  co_await runtime::sleep_for(kRepositionPause);
  co_await socket->count_ping(answers, static_cast<std::uint16_t>(pings + 1));
  co_return false;
}

}  // namespace

Task<ChannelResult<>> ChannelManager::refresh_without_waiting(parts::cc::ProgramLogsFlag program_logs_flag) {
  co_return co_await refresh(std::move(program_logs_flag), false);
}

Task<void> ChannelManager::handle_channels(parts::cc::ProgramLogsFlag program_logs_flag) {
  auto own_copy = std::make_shared<runtime::Locked<ChannelManager>>(*this);
  auto ex = co_await asio::this_coro::executor;
  spawn_channel_task(ex, std::string(kTarget),
                     [own_copy, program_logs_flag] { return refresh_loop(own_copy, program_logs_flag); });
}

Task<void> ChannelManager::handle_keep_alives() {
  auto ex = co_await asio::this_coro::executor;
  spawn_channel_task(ex, std::string(kTarget), [copy = *this] { return keep_alive_loop(copy); });
}

Task<void> ChannelManager::remove_channel(const std::string& name, const SharedSocket& socket) {
  {
    // Only the entry the pass saw goes: a socket admitted under that name meanwhile stays.
    auto channels = co_await managed_channels_->lock();
    if (auto found = channels->find(name); found != channels->end() && found->second == socket) channels->erase(found);
  }
  // A lost channel: what was written to it may not have arrived; the position stops until the
  // cloud answers on a channel of the program again.
  socket->report_lost();
  socket->stop();
}

Task<void> ChannelManager::keep_alive_pass() {
  // The pass works from a snapshot of the map and pings every channel at once: a ping stuck
  // behind a slow channel's batch (up to the write limit) or a 2-second pause holds up
  // neither the other channels nor the map.
  std::vector<std::pair<std::string, SharedSocket>> snapshot;
  {
    auto channels = co_await managed_channels_->lock();
    snapshot.assign(channels->begin(), channels->end());
  }

  std::vector<std::pair<std::string, std::string>> rows;
  rows.reserve(snapshot.size());
  for (auto& [name, socket] : snapshot)
    // Channel names come from the cloud: escaped, so that the block's only line breaks are its own.
    rows.emplace_back(log::escape(name), std::to_string(socket->pings_in_flight()));
  log::debug_block(kTarget, "\n{}", render_table(rows));

  auto ex = co_await asio::this_coro::executor;
  std::vector<runtime::TaskHandle> steps;
  std::vector<std::shared_ptr<bool>> removes;
  for (auto& [name, socket] : snapshot) {
    auto remove = std::make_shared<bool>(false);
    removes.push_back(remove);
    steps.push_back(runtime::spawn_with_handle(
        ex,
        [](std::string n, SharedSocket s, std::chrono::milliseconds limit, std::shared_ptr<bool> out) -> Task<void> {
          *out = co_await keep_alive_step(std::move(n), std::move(s), limit);
        }(name, socket, socket_limits_.write, remove)));
  }
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (auto failed = co_await steps[i].join()) *removes[i] = true;  // a step that threw: as a failed ping
    if (*removes[i]) co_await remove_channel(snapshot[i].first, snapshot[i].second);
  }
}

// ---------------------------------------------------------------------------
// Senders

namespace {
// The first channel of the map serving the program (the map is held for the look-up only).
Task<SharedSocket> channel_of(const std::shared_ptr<runtime::Locked<ChannelMap>>& map, const std::string& program_id) {
  auto channels = co_await map->lock();
  for (const auto& [name, socket] : *channels)
    if (socket->program_id() == program_id) co_return socket;
  co_return SharedSocket{};
}

ChannelResult<> sender_outcome(const std::string& program_id, const SharedSocket& socket, const Status& written) {
  if (!socket) return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id));
  if (!written) return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::CannotSendMsgErr, written.error()));
  return ChannelResult<>{};
}
}  // namespace

Task<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string message,
                                                       std::string timestamp) {
  auto socket = co_await channel_of(managed_channels_, program_id);
  Status written;
  if (socket) {
    std::vector<std::string> one;
    one.push_back(log_message(message, timestamp));
    written = co_await socket->write(std::move(one), 1);
    log::debug(kTarget, "sent PROGRAM_LOG: {} with the timestamp: {}", message, timestamp);
  }
  co_return sender_outcome(program_id, socket, written);
}

Task<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id, std::vector<std::string> messages,
                                                              std::string position_timestamp) {
  (void)position_timestamp;
  auto socket = co_await channel_of(managed_channels_, program_id);
  Status written;
  if (socket) {
    const std::size_t count = messages.size();
    written = co_await socket->write(std::move(messages), kChunkSize, kChunkPause);
    log::debug(kTarget, "Sent {} logs for batching.", count);
  }
  co_return sender_outcome(program_id, socket, written);
}

}  // namespace quillon::channel_manager
