// Log messages and the two senders (the batch sender of the tailers and the single-line sender).
#include "parts/cc/program_logs/tailing.hpp"

#include <charconv>
#include <chrono>

#include "log/log.hpp"
#include "runtime/timers.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc::program_logs {

namespace {

constexpr auto kPauseAfterSend = std::chrono::milliseconds(500);

// Seconds range of the calendar the positions are read into (years -262144 to 262143).
constexpr std::int64_t kMinSeconds = -8'334'632'937'600;  // -262144-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 8'210'298'412'799;   // +262143-12-31T23:59:59Z

}  // namespace

// std::from_chars accepts a leading minus but no plus, so one plus is stripped by hand first. The
// second sign check is what makes "+-5" fail; without it the rest would be read as -5.
std::optional<std::int64_t> parse_stored_position(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
  }
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text rejects trailing characters: "12ab" stops at the a and
  // yields nothing. A number too large for 64 bits, such as 9223372036854775808, is caught by ec.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string program_channel_name(std::string_view program_id) {
  return "program-log-channel-" + std::string(program_id);
}

std::optional<util::Instant> stored_position_instant(std::string_view stored_position) {
  auto micros = parse_stored_position(stored_position);
  if (!micros) return std::nullopt;
  auto stored = util::Instant::from_unix_micros(*micros);
  // A 64-bit microsecond count can leave the calendar: its maximum is about 9,223,372,036,854
  // seconds, beyond kMaxSeconds at 8,210,298,412,799. Such a position parses as a number but still
  // gives no instant.
  if (stored.seconds < kMinSeconds || stored.seconds > kMaxSeconds) return std::nullopt;
  return stored;
}

bool is_log_after_last_timestamp(std::string_view timestamp, std::string_view stored_position) {
  auto stored = stored_position_instant(stored_position);
  if (!stored) return false;
  auto line = util::parse_rfc3339(timestamp);
  if (!line) return false;
  // Equality counts as already shipped. With position "1000000", a line stamped
  // 1970-01-01T00:00:01Z gives false and one stamped 00:00:01.000001Z gives true.
  return *line > *stored;
}

bool DeliveredFilter::skip(const std::optional<util::Instant>& when, std::string_view text) {
  if (!when || !mark_) return false;
  if (*when < *mark_) return true;
  if (*when > *mark_ || mark_line_seen_) return false;
  mark_line_seen_ = true;
  return text.ends_with('\n') && log_message_pieces(text).size() == 1;
}

namespace {
// Bytes of the JSON string literal for one byte of valid UTF-8 (quotes not counted).
constexpr std::size_t escaped_size(unsigned char c) {
  if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return 2;
  return c < 0x20 ? 6 : 1;
}

// The longest escaped body that keeps a message shorter than kLogMessageLimit: the message is
// {"payload":"…"} around the Base64 of {"body":"…","createdAt":…} with at most 20 digits.
constexpr std::size_t kMessageFrame = std::string_view(R"({"payload":""})").size();
constexpr std::size_t kInnerFrame = std::string_view(R"({"body":"","createdAt":})").size() + 20;
constexpr std::size_t kMaxInner = (kLogMessageLimit - 1 - kMessageFrame) / 4 * 3;
constexpr std::size_t kMaxEscapedBody = kMaxInner - kInnerFrame;
static_assert(kMessageFrame + util::base64_encoded_size(kMaxInner) < kLogMessageLimit);
}  // namespace

std::vector<std::string_view> log_message_pieces(std::string_view text) {
  // Escaping makes at most 6 bytes of one.
  if (text.size() <= kMaxEscapedBody / 6) return {text};
  std::vector<std::string_view> pieces;
  std::size_t start = 0, used = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t cost = escaped_size(c);
    if (used + cost > kMaxEscapedBody) {
      // Back to the start of the character this byte belongs to (escapes are all ASCII, so a
      // piece of the limit holds many characters).
      std::size_t cut = i;
      while (cut > start && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
      pieces.push_back(text.substr(start, cut - start));
      start = cut;
      used = 0;
      for (std::size_t j = cut; j < i; ++j) used += escaped_size(static_cast<unsigned char>(text[j]));
    }
    used += cost;
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

Task<BatchOutcome> write_batch_logs(channel_manager::SharedChannelManager channel_manager, std::string program_id,
                                    std::vector<std::string> batch, std::string position_timestamp) {
  // A copy of the shared channel manager: its lock covers the copy only, never a write.
  channel_manager::ChannelManager manager = co_await channel_manager->get();
  bool exists = co_await manager.has_channel(program_channel_name(program_id));
  if (!exists) {
    // No channel to go to: the lines stay unshipped, so the position must not pass them.
    hold_log_position(program_id, position_timestamp);
    co_return BatchOutcome::NoChannel;
  }
  auto sent = co_await manager.send_program_batch_logs(program_id, std::move(batch), position_timestamp);
  if (!sent) {
    log::debug(kTarget, "Failed to send batch logs for program_id: {}, Error: {}", program_id, sent.error().debug());
    // Lost on the way (no channel serves the program, the write failed or fell below the
    // minimum rate): the position holds, and moves back to the timestamp's minus 60 s.
    hold_log_position(program_id, position_timestamp);
  }
  co_return sent ? BatchOutcome::Written : BatchOutcome::Failed;
}

Task<void> pause_after_batch() { co_await runtime::sleep_for(kPauseAfterSend); }

Task<bool> send_batch_logs(channel_manager::SharedChannelManager channel_manager, std::string program_id,
                           std::vector<std::string> batch, std::string position_timestamp) {
  auto outcome = co_await write_batch_logs(std::move(channel_manager), std::move(program_id), std::move(batch),
                                           std::move(position_timestamp));
  // The pause follows a batch handed to a channel, written or not.
  if (outcome != BatchOutcome::NoChannel) co_await pause_after_batch();
  co_return outcome == BatchOutcome::Written;
}

Task<Expected<void, channel_manager::ChannelProviderErr>> send_log(
    std::string line, std::string program_id, channel_manager::SharedChannelManager channel_manager) {
  channel_manager::ChannelManager manager = co_await channel_manager->get();
  bool exists = co_await manager.has_channel(program_channel_name(program_id));
  if (!exists) co_return Expected<void, channel_manager::ChannelProviderErr>{};
  auto space = line.find(' ');
  if (space == std::string::npos) co_return Expected<void, channel_manager::ChannelProviderErr>{};
  std::string timestamp = line.substr(0, space);
  std::string text = line.substr(space + 1);
  auto sent = co_await manager.send_program_log(program_id, std::move(text), timestamp);
  if (!sent) {
    hold_log_position(program_id, timestamp);
    log::debug(kTarget, "Failed to send log: {} to channel: {}, Error: {}", line, program_id, sent.error().debug());
    co_return unexpected(std::move(sent).error());
  }
  co_await runtime::sleep_for(kPauseAfterSend);
  co_return Expected<void, channel_manager::ChannelProviderErr>{};
}

}  // namespace quillon::parts::cc::program_logs
