#pragma once
// Moving program log lines from the Docker Engine to the program's channel: one tailer
// per program follows the container's log, skips what was already shipped, wraps each
// line into a log message and hands batches of them to the channel manager. A second,
// smaller path (send_log) sends one line at once.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "channel_manager/log_message.hpp"
#include "channel_manager/manager.hpp"
#include "docker/client.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"
#include "util/time.hpp"

namespace quillon::parts::cc::program_logs {

inline constexpr std::string_view kTarget = "quillon::parts::cc::program_logs";

// "program-log-channel-{program_id}": the name a program's channel is expected under.
std::string program_channel_name(std::string_view program_id);

// One program's tailer: connects to the Docker Engine, checks that the container runs,
// then follows its log stream for ever (reopening it after a stream error). Ends at
// once when the engine cannot be reached or the container is not running.
Task<void> tail_logs(std::string program_id, channel_manager::SharedChannelManager channel_manager);

// What one tailer remembers across the log streams it opens.
struct TailerState {
  // Set when a batch could not be written: the stream is given up and reopened from the
  // stored position once the program has a channel again, after failed_batch_backoff.
  bool undelivered = false;
  // Batches not written since the last one that was.
  unsigned failed_batches = 0;
};

// How long a tailer waits before reopening its stream after its `failures`-th failed batch in
// a row: 1 s, doubling each time, at most 60 s. A channel that stays listed while its writes
// keep failing (or that serves another program) is then tried once a minute, not every second.
std::chrono::milliseconds failed_batch_backoff(unsigned failures);

// The reading loop over one opened log stream: batches of up to 100 messages, or
// whatever arrived within a second. Ends when the stream fails, or, once the stream
// has ended (container stopped), when the container is seen running again.
// `stored_position`: the position read when the stream was opened (decimal
// microseconds), if any.
Task<void> process_logs(std::string program_id, channel_manager::SharedChannelManager channel_manager,
                        std::unique_ptr<docker::LogStream> stream, std::optional<std::string> stored_position,
                        TailerState& state, std::shared_ptr<docker::Client> client);

// A stored position as a number: a signed 64-bit decimal integer (an optional sign,
// then digits only); nothing when it is not one.
std::optional<std::int64_t> parse_stored_position(std::string_view text);

// True only when `timestamp` (RFC 3339) is strictly later than `stored_position`
// (decimal microseconds since the Unix epoch); false when either does not parse.
bool is_log_after_last_timestamp(std::string_view timestamp, std::string_view stored_position);

// The stored position as the instant lines are compared with; nothing when it is not a
// decimal integer or lies outside the calendar (then no line is after it).
std::optional<util::Instant> stored_position_instant(std::string_view stored_position);

// Which lines of a reopened stream the program's channel already had, from the delivered
// mark (delivered_mark: the time of the newest line of the last batch written). Lines older
// than the mark went. The pieces of a long line share the line's time, and a batch may have
// ended half-way through them, so of the lines stamped with the mark only a first one that
// is a whole line (ending in a newline) and makes one message surely went whole; it is
// skipped, and everything else stamped with the mark goes (again).
class DeliveredFilter {
 public:
  explicit DeliveredFilter(std::optional<util::Instant> mark) : mark_(std::move(mark)) {}
  // True when the line (its time, and its text after the stamp) is to be skipped.
  bool skip(const std::optional<util::Instant>& when, std::string_view text);

 private:
  std::optional<util::Instant> mark_;
  bool mark_line_seen_ = false;
};

// What a tailer holds, bounded in bytes. The largest legitimate input is a line of 1 MiB or
// more: the engine hands it on in pieces (16 KiB each from its own log files, up to 1 MiB,
// the Docker client's item limit, from a terminal container or another engine), and JSON
// escaping and Base64 make a log message of up to 8 times a piece's bytes (a control
// character escapes to 6 bytes, Base64 adds a third). A program printing such lines flat out
// keeps a tailer at these budgets; the engine holds back the rest of its log meanwhile.
//
// Log items read ahead of the shipper: at most this many bytes (each item counted with
// kLogItemOverhead on top), and at most kReadAheadItems items. The reader stops once it
// holds the budget, so it holds at most the budget and one item more.
inline constexpr std::size_t kReadAheadBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kReadAheadItems = 128;
inline constexpr std::size_t kLogItemOverhead = 64;
// A batch is sent at 100 messages, after a second, or before its messages would pass this
// many bytes (a single message is far smaller, below).
inline constexpr std::size_t kBatchMessages = 100;
inline constexpr std::size_t kBatchBytes = 4 * 1024 * 1024;
// Every log message written to a channel is shorter than this: the cloud takes channel
// messages up to 1 MiB (as the agent takes from a channel; servers differ on whether the
// limit itself still passes). A longer line goes out in several messages with the line's
// time, as the engine splits its long lines.
inline constexpr std::size_t kLogMessageLimit = 1024 * 1024;

// `text` (valid UTF-8) in pieces, in order, each of which makes a log message shorter than
// kLogMessageLimit with any createdAt; cut between characters, never inside one. All but
// huge texts are one piece (the empty text too).
std::vector<std::string_view> log_message_pieces(std::string_view text);

// The log message a channel carries (channel_manager/log_message.hpp).
using channel_manager::log_message_text;

// Hands a batch to the program's channel, if there is one; failures are logged here.
// Waits 500 ms after a batch handed to an existing channel. True when the batch was written.
// A batch that was not written (no channel, a failed write) holds the program's position
// (hold_log_position); a `position_timestamp` (RFC 3339) also moves it back to at most that
// time minus 60 s. The tailer passes none: its position never passed an unwritten line.
Task<bool> send_batch_logs(channel_manager::SharedChannelManager channel_manager, std::string program_id,
                           std::vector<std::string> batch, std::string position_timestamp = {});
// send_batch_logs without the pause after it (the tailer records the position first).
enum class BatchOutcome { NoChannel, Failed, Written };
Task<BatchOutcome> write_batch_logs(channel_manager::SharedChannelManager channel_manager, std::string program_id,
                                    std::vector<std::string> batch, std::string position_timestamp);
// The pause after a batch handed to an existing channel.
Task<void> pause_after_batch();

// Sends one line ("{RFC 3339 time stamp} {text}") to the program's channel. Succeeds
// without sending when the program has no channel or the line has no space.
Task<Expected<void, channel_manager::ChannelProviderErr>> send_log(
    std::string line, std::string program_id, channel_manager::SharedChannelManager channel_manager);

}  // namespace quillon::parts::cc::program_logs
