// One program's tailer: follows the container's Docker log and ships its lines in batches.
#include <algorithm>
#include <chrono>
#include <deque>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "runtime/timers.hpp"
#include "runtime/wait_list.hpp"
#include "util/json.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace quillon::parts::cc::program_logs {

namespace {

using Clock = std::chrono::steady_clock;
using Item = docker::Result<std::optional<std::string>>;

constexpr auto kDockerRequestTimeout = std::chrono::seconds(120);
// Before a stream is reopened from a stored position.
constexpr auto kBacktrackWait = std::chrono::seconds(6);
// How often a tailer whose positions file cannot be read looks at it again.
constexpr auto kUnreadableRetry = std::chrono::seconds(5);
// How often a tailer whose batch found no channel looks whether one is back.
constexpr auto kChannelPoll = std::chrono::seconds(1);
constexpr std::int64_t kSinceStepBack = 60;
constexpr auto kBatchWindow = std::chrono::seconds(1);
// After a log stream failed without yielding anything, wait this long before reopening.
constexpr auto kFailedOpenPause = std::chrono::seconds(1);
// After the stream has ended, the container is looked at every this many idle ticks;
// when it runs again (restarted), the stream is reopened.
constexpr int kEndedChecksEvery = 5;

// Items the reader has taken from the stream and the consumer has not yet: the reader
// runs beside the consumer, so the consumer can wait for "an item or a second" without
// ever abandoning a read half-way (which would leave the stream unusable). The reader
// stays within the read-ahead budget (kReadAheadBytes, kReadAheadItems); beyond it the engine
// holds the log back.
struct Feed {
  std::deque<Item> items;
  std::size_t bytes = 0;  // of the items, each with kLogItemOverhead
  runtime::WaitList changed;
  // The consumer's alarm (see Alarm); read and written on the tailer's strand only.
  bool alarm_armed = false;
  Clock::time_point alarm_at{};
  std::uint64_t alarm_generation = 0;

  bool full() const { return items.size() >= kReadAheadItems || bytes >= kReadAheadBytes; }
  static std::size_t cost(const Item& item) {
    return kLogItemOverhead + (item && item->has_value() ? (*item)->size() : 0);
  }
};

Task<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor, Clock::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

// Reads items ahead of the consumer; after the stream's last item (its end or an error)
// it only waits to be cancelled.
Task<void> read_feed(docker::LogStream& stream, Feed& feed) {
  for (;;) {
    while (feed.full()) {
      auto epoch = feed.changed.epoch();
      if (!feed.full()) break;
      co_await feed.changed.wait(epoch);
    }
    Item item = co_await stream.next();
    bool last = !item || !item->has_value();
    feed.bytes += Feed::cost(item);
    feed.items.push_back(std::move(item));
    feed.changed.notify_all();
    if (last) break;
  }
  co_await wait_forever();
}

std::optional<Item> take_item(Feed& feed) {
  if (feed.items.empty()) return std::nullopt;
  const bool was_full = feed.full();
  std::optional<Item> item(std::move(feed.items.front()));
  feed.items.pop_front();
  feed.bytes -= Feed::cost(*item);
  // The reader waits only while the feed is full: only then is there news for it.
  if (was_full) feed.changed.notify_all();
  return item;
}

// The consumer's one timer for "an item, or nothing when the deadline passes first". It is
// armed for the earliest deadline asked of it; a later deadline leaves it running, so it wakes
// the consumer once early and is armed again then. Its expiry wakes the feed's waiters. A
// steady trickle of lines, each asking for a deadline a second on, so costs one timer about
// every second instead of a timer and a race per line. The handler runs on the tailer's
// strand (the timer's executor) and holds the feed only weakly: a stream given up with the
// alarm pending leaves a handler that finds nothing to wake.
class Alarm {
 public:
  Alarm(asio::any_io_executor ex, std::shared_ptr<Feed> feed) : timer_(std::move(ex)), feed_(std::move(feed)) {}
  Alarm(const Alarm&) = delete;
  Alarm& operator=(const Alarm&) = delete;

  void arm(Clock::time_point when) {
    if (feed_->alarm_armed && feed_->alarm_at <= when) return;
    timer_.expires_at(when);  // a wait still pending completes as cancelled
    feed_->alarm_armed = true;
    feed_->alarm_at = when;
    const std::uint64_t generation = ++feed_->alarm_generation;
    timer_.async_wait([weak = std::weak_ptr<Feed>(feed_), generation](const boost::system::error_code& ec) {
      auto feed = weak.lock();
      if (ec || !feed || feed->alarm_generation != generation) return;
      feed->alarm_armed = false;
      feed->changed.notify_all();
    });
  }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Feed> feed_;
};

// The next item, or nothing once `deadline` has passed; without a deadline, the next item.
Task<std::optional<Item>> next_item(Feed& feed, Alarm& alarm, std::optional<Clock::time_point> deadline) {
  for (;;) {
    auto epoch = feed.changed.epoch();
    if (auto item = take_item(feed)) co_return item;
    if (deadline) {
      if (Clock::now() >= *deadline) co_return std::nullopt;
      alarm.arm(*deadline);
    }
    co_await feed.changed.wait(epoch);
  }
}

Task<bool> has_program_channel(const channel_manager::SharedChannelManager& channel_manager,
                               const std::string& program_id) {
  auto manager = co_await channel_manager->lock();
  co_return co_await manager->has_channel(program_channel_name(program_id));
}

// Writes a position still waiting in memory when the tailer ends (log shipping stops, or the
// tailer is cancelled), so that the next one resumes from it even after a power cut.
struct FlushPositionAtEnd {
  std::string program_id;
  ~FlushPositionAtEnd() {
    try {
      flush_log_position(program_id);
    } catch (...) {  // nothing may leave a destructor
    }
  }
};

}  // namespace

std::chrono::milliseconds failed_batch_backoff(unsigned failures) {
  constexpr auto kFirst = std::chrono::milliseconds(1000), kMost = std::chrono::milliseconds(60'000);
  auto delay = kFirst;
  for (unsigned i = 1; i < failures && delay < kMost; ++i) delay *= 2;
  return std::min(delay, kMost);
}

namespace {

// The consuming side of process_logs: filters lines, builds the batch and hands it on.
class Shipper {
 public:
  Shipper(std::string program_id, channel_manager::SharedChannelManager channel_manager,
          std::optional<std::string> stored_position, TailerState& state, std::shared_ptr<docker::Client> client,
          std::shared_ptr<Feed> feed, asio::any_io_executor ex)
      : program_id_(std::move(program_id)),
        channel_manager_(std::move(channel_manager)),
        stored_position_(std::move(stored_position)),
        state_(state),
        client_(std::move(client)),
        feed_(*feed),
        alarm_(std::move(ex), feed),
        delivered_(delivered_mark(program_id_)) {
    if (stored_position_) stored_instant_ = stored_position_instant(*stored_position_);
    batch_.reserve(kBatchMessages);
  }

  // Ends when the stream fails, or when the container runs again after the stream ended.
  Task<void> run() {
    last_send_ = Clock::now();
    bool ended = false;
    int idle_ticks = 0;
    for (;;) {
      // With nothing to send and the stream open, a passing second would do nothing: the
      // tailer then sleeps until the next item (an idle program costs no wake-ups).
      std::optional<Clock::time_point> deadline;
      if (!batch_.empty() || ended) {
        deadline = Clock::now() + kBatchWindow;
      } else if (auto due = log_position_save_due(program_id_)) {
        // A position waits to be written: wake for it once, then sleep again.
        deadline = *due;
      }
      auto item = co_await next_item(feed_, alarm_, deadline);
      if (!item) {
        if (batch_.empty()) flush_due_log_position(program_id_);
        if (!batch_.empty() && !co_await send()) co_return;
        if (ended && ++idle_ticks % kEndedChecksEvery == 0) {
          auto info = co_await client_->inspect_container(program_id_);
          if (info && info->running) co_return;
        }
        continue;
      }
      if (!*item) {
        log::debug(kTarget, "Error fetching logs: {}", item->error().display());
        co_return;
      }
      if (!item->value()) {
        ended = true;  // the container stopped: only the timer fires from now on
        continue;
      }
      if (!co_await take(*item->value())) co_return;
    }
  }

 private:
  // One log item, sent on when the batch is due. The line's time is parsed once and serves the
  // filter, the message and the stored position. False when a batch was not written (see send).
  Task<bool> take(std::string_view raw) {
    std::string lossy;
    std::string_view line = raw;
    if (!util::is_valid_utf8(raw)) {
      lossy = util::utf8_lossy(raw);
      line = lossy;
    }
    auto space = line.find(' ');
    if (space == std::string_view::npos) co_return true;
    std::string_view timestamp = line.substr(0, space);
    auto parsed = util::parse_rfc3339(timestamp);
    std::optional<util::Instant> when;
    if (parsed) when = *parsed;
    // A stored position that is no usable instant lets no line through.
    if (stored_position_ && !(stored_instant_ && when && *when > *stored_instant_)) co_return true;
    // Only against what earlier streams shipped: within one stream the engine gives every
    // piece of a long line the same time, so a running boundary would drop the pieces
    // that follow a batch sent half-way through the line (DeliveredFilter).
    if (delivered_.skip(when, line.substr(space + 1))) co_return true;

    log::debug(kTarget, "Sent for batching: {}", line);
    // A huge line becomes several messages; the batch goes out before one would overfill it.
    for (auto piece : log_message_pieces(line.substr(space + 1))) {
      std::string message = log_message_text(piece, when);
      if (!batch_.empty() && batch_bytes_ + message.size() > kBatchBytes && !co_await send()) co_return false;
      batch_bytes_ += message.size();
      batch_.push_back(std::move(message));
      if (when && (!batch_newest_ || *when > *batch_newest_)) batch_newest_ = *when;
    }

    if (batch_.size() >= kBatchMessages || batch_bytes_ >= kBatchBytes ||
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_send_) >= kBatchWindow)
      co_return co_await send();
    co_return true;
  }

  // The position moves only past lines written to the channel (and not while the channel is
  // suspected lost). False when the batch was not written: its lines, and those after it,
  // are then offered again by a stream reopened from the stored position.
  Task<bool> send() {
    std::vector<std::string> out = std::move(batch_);
    batch_.clear();
    batch_.reserve(kBatchMessages);
    batch_bytes_ = 0;
    std::optional<util::Instant> newest = batch_newest_;
    batch_newest_.reset();
    // No time to move back to: the position never passed these lines. (Moving it back to the
    // batch's first line minus 60 s would step it back a minute with every failed batch of a
    // reopened stream, and the catch-up would fall further behind with each.)
    auto outcome = co_await write_batch_logs(channel_manager_, program_id_, std::move(out), std::string());
    bool written = outcome == BatchOutcome::Written;
    if (written && newest) advance_log_position(program_id_, *newest);
    if (outcome != BatchOutcome::NoChannel) co_await pause_after_batch();
    last_send_ = Clock::now();
    if (!written) {
      state_.undelivered = true;
      // Only a channel that is there and keeps failing backs off: without one the tailer
      // looks for it every second, and goes on as soon as it is admitted.
      if (outcome == BatchOutcome::Failed) ++state_.failed_batches;
      co_return false;
    }
    state_.failed_batches = 0;
    co_return true;
  }

  std::string program_id_;
  channel_manager::SharedChannelManager channel_manager_;
  std::optional<std::string> stored_position_;
  std::optional<util::Instant> stored_instant_;  // read once per stream, as the position is
  TailerState& state_;
  std::shared_ptr<docker::Client> client_;
  Feed& feed_;
  Alarm alarm_;
  DeliveredFilter delivered_;
  std::vector<std::string> batch_;
  std::size_t batch_bytes_ = 0;
  std::optional<util::Instant> batch_newest_;
  Clock::time_point last_send_;
};

}  // namespace

Task<void> process_logs(std::string program_id, channel_manager::SharedChannelManager channel_manager,
                        std::unique_ptr<docker::LogStream> stream, std::optional<std::string> stored_position,
                        TailerState& state, std::shared_ptr<docker::Client> client) {
  using namespace asio::experimental::awaitable_operators;
  auto feed = std::make_shared<Feed>();
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  Shipper shipper(std::move(program_id), std::move(channel_manager), std::move(stored_position), state,
                  std::move(client), feed, ex);
  co_await (read_feed(*stream, *feed) || shipper.run());
}

Task<void> tail_logs(std::string program_id, channel_manager::SharedChannelManager channel_manager) {
  auto made = docker::Client::from_env();
  if (!made) {
    log::error(kTarget, "Failed to connect to Docker: {}", made.error());
    co_return;
  }
  std::shared_ptr<docker::Client> client = std::move(*made);
  client->set_timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kDockerRequestTimeout));

  auto info = co_await client->inspect_container(program_id);
  if (!info || !info->running) co_return;

  remove_save_leftovers(program_id);
  FlushPositionAtEnd flush_at_end{program_id};
  TailerState state;
  for (;;) {
    flush_log_position(program_id);
    auto read = stored_log_position(program_id);
    if (!read) {
      // Shipping from the start would send the whole log again: wait until it can be read
      // (descriptors freed, the storage back, the file mended or removed).
      if (unreadable_positions_changed(program_id, true))
        log::warn(kTarget, "Log shipping for program {} waits: its positions file cannot be read: {}", program_id,
                  read.error());
      co_await runtime::sleep_for(kUnreadableRetry);
      continue;
    }
    if (unreadable_positions_changed(program_id, false))
      log::info(kTarget, "Log shipping for program {} goes on: its positions file can be read", program_id);
    auto stored_position = std::move(*read);
    docker::LogsOptions options;
    if (stored_position) {
      std::int64_t seconds = parse_stored_position(*stored_position).value_or(0) / 1'000'000;
      log::debug(kTarget, "Backtracking logs for program_id: {} with the position timestamp: {}", program_id, seconds);
      co_await runtime::sleep_for(kBacktrackWait);
      options.since = seconds - kSinceStepBack;
    }
    auto stream = co_await client->logs(program_id, options);
    if (!stream) {
      log::debug(kTarget, "Error fetching logs: {}", stream.error().display());
      co_await runtime::sleep_for(kFailedOpenPause);
      continue;
    }
    co_await process_logs(program_id, channel_manager, std::move(*stream), std::move(stored_position), state, client);
    if (state.undelivered) {
      // The stream is given up; it is reopened from the stored position once a channel
      // of the program is back (a restart of log shipping on admission may come first),
      // and after a back-off that grows while the batches keep failing.
      state.undelivered = false;
      co_await runtime::sleep_for(failed_batch_backoff(state.failed_batches));
      while (!co_await has_program_channel(channel_manager, program_id)) co_await runtime::sleep_for(kChannelPoll);
    }
  }
}

}  // namespace quillon::parts::cc::program_logs
