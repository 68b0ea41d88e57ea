// A program channel's owner: the one task that writes, pings and reads its WebSocket.
#include "channel_manager/sockets.hpp"

#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
#include "runtime/run_on.hpp"
#include "runtime/runtime.hpp"
#include "runtime/strand.hpp"
#include "runtime/timers.hpp"

namespace quillon::channel_manager {

namespace {

constexpr std::string_view kTarget = "quillon::channel_manager::manager";
// The owner's reads wait this long at a time; the window passing costs one wake-up.
constexpr auto kReadWindow = std::chrono::hours(1);
// A chunk goes out in runs of about this many bytes (whole messages), so the minimum rate is
// measured on what has left, not only once a whole chunk has. Messages below the
// WebSocket's cork size still leave together within a run.
constexpr std::size_t kRunBytes = 64 * 1024;

}  // namespace

void spawn_channel_task(asio::any_io_executor ex, std::string name, std::function<Task<void>()> factory) {
  runtime::spawn(ex, factory(), std::move(name));
}

// One piece of work handed to the owner: text messages or a ping. The waiter and the owner
// meet on `changed`; `outcome` is written (on the owner's strand) before `done` is set.
struct Socket::Job {
  bool is_ping = false;
  std::vector<std::string> messages;
  std::size_t chunk = 100;
  std::chrono::milliseconds pause{0};
  std::size_t cost = kJobOverhead;
  std::atomic<bool> abandoned{false};  // the waiter is gone: write nothing more of it
  std::atomic<bool> done{false};
  Status outcome;
  runtime::WaitList changed;
};

ChannelProviderErr channel_limit_reached() {
  return ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr,
                            "the agent keeps at most " + std::to_string(kMaxManagedChannels) + " channels");
}

Task<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url, net::WebSocketLimits limits) {
  auto ws = co_await net::WebSocket::connect(std::move(url), limits);
  if (!ws) co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::WebSocketConnErr, std::move(ws).error()));
  co_return std::move(*ws);
}

Socket::Socket(asio::any_io_executor ex, std::shared_ptr<net::WebSocket> ws, std::string channel_name,
               std::string program_id, std::shared_ptr<ChannelEvents> events, util::MinimumRate write_rate)
    : ws_(std::move(ws)),
      channel_name_(std::move(channel_name)),
      program_id_(std::move(program_id)),
      events_(std::move(events)),
      write_rate_(write_rate),
      strand_(runtime::task_strand(ex)) {}

Socket::~Socket() {
  if (ws_) ws_->close();
}

void Socket::start() {
  if (started_.exchange(true)) return;
  spawn_channel_task(strand_, std::string(kTarget), [self = shared_from_this()] { return run(self); });
}

void Socket::stop() {
  ws_->close();
  asio::post(strand_, [self = shared_from_this()] {
    self->stopping_ = true;
    self->wake_.notify_all();
  });
}

void Socket::report_lost() {
  if (events_) events_->channel_lost(program_id_);
}

Task<void> Socket::run(std::shared_ptr<Socket> self) {
  using namespace asio::experimental::awaitable_operators;
  auto body = [](std::shared_ptr<Socket> s) -> Task<bool> {
    // Reading and writing side by side on the owner's strand; when the reading ends (the
    // connection ended or failed) or stop() ends the writing, the other side goes too.
    auto writes = s->write_loop();
    auto reads = s->read_loop();
    try {
      co_await (std::move(writes) || std::move(reads));
    } catch (const std::exception&) {
    }
    s->close_down();
    co_return true;
  };
  co_await runtime::run_on(self->strand_, body(self));
}

void Socket::close_down() {
  stopping_ = true;
  ws_->close();
  ended_.store(true, std::memory_order_release);
  // What was handed over and not written may not arrive: the program's position holds.
  if (!lost_reported_.exchange(true)) report_lost();
  if (current_) finish(*current_, unexpected(std::string("the channel's connection has ended")));
  current_.reset();
  while (!queue_.empty()) {
    finish(*queue_.front(), unexpected(std::string("the channel's connection has ended")));
    queue_.pop_front();
  }
  queued_bytes_ = 0;
  wake_.notify_all();  // a writer waiting for work sees stopping_ and ends by itself
}

void Socket::finish(Job& job, Status outcome) {
  if (job.done.load(std::memory_order_acquire)) return;  // the first outcome stands
  job.outcome = std::move(outcome);
  job.done.store(true, std::memory_order_release);
  job.changed.notify_all();
}

void Socket::enqueue(std::shared_ptr<Job> job) {
  if (stopping_ || ended()) return finish(*job, unexpected(std::string("the channel's connection has ended")));
  if (queued_bytes_ + job->cost > kWriteQueueBytes)
    return finish(*job,
                  unexpected("the channel's write queue holds " + std::to_string(queued_bytes_) + " bytes already"));
  queued_bytes_ += job->cost;
  queue_.push_back(std::move(job));
  wake_.notify_all();
}

void Socket::hand_over(const std::shared_ptr<Job>& job) {
  // The queue is the owner's: the job joins it on the owner's strand, and a job it refuses
  // is finished there with the reason.
  asio::post(strand_, [self = shared_from_this(), job] { self->enqueue(job); });
}

namespace {
// Waits until `job` is done; with a limit, at most that long (false when it passed).
Task<bool> wait_done(Socket::Job& job, std::optional<std::chrono::milliseconds> limit);
// Whatever ends a sender's wait early (the caller cancelled) tells the owner to write no more
// of its job.
struct AbandonUnlessDone {
  Socket::Job& job;
  ~AbandonUnlessDone() {
    if (!job.done.load(std::memory_order_acquire)) job.abandoned.store(true, std::memory_order_release);
  }
};
}  // namespace

Task<Status> Socket::write(std::vector<std::string> messages, std::size_t chunk, std::chrono::milliseconds pause) {
  auto job = std::make_shared<Job>();
  for (const auto& m : messages) job->cost += m.size() + kJobOverhead;
  job->messages = std::move(messages);
  job->chunk = chunk == 0 ? 1 : chunk;
  job->pause = pause;
  AbandonUnlessDone abandon{*job};
  hand_over(job);
  co_await wait_done(*job, std::nullopt);
  co_return job->outcome;
}

Task<Status> Socket::ping(std::chrono::milliseconds limit) {
  auto job = std::make_shared<Job>();
  job->is_ping = true;
  AbandonUnlessDone abandon{*job};
  hand_over(job);
  if (!co_await wait_done(*job, limit))
    co_return unexpected("the ping was not written within " + std::to_string(limit.count()) + " ms");
  co_return job->outcome;
}

Task<void> Socket::count_ping(std::uint64_t answers_seen, std::uint16_t value) {
  auto apply = [](std::shared_ptr<Socket> self, std::uint64_t seen, std::uint16_t v) -> Task<bool> {
    if (self->answers_.load(std::memory_order_acquire) != seen) co_return false;
    self->pings_in_flight_.store(v, std::memory_order_release);
    co_return true;
  };
  co_await runtime::run_on(strand_, apply(shared_from_this(), answers_seen, value));
}

namespace {
Task<bool> wait_done(Socket::Job& job, std::optional<std::chrono::milliseconds> limit) {
  using namespace asio::experimental::awaitable_operators;
  std::optional<asio::steady_timer> timer;
  if (limit) timer.emplace(co_await asio::this_coro::executor, *limit);
  for (;;) {
    auto epoch = job.changed.epoch();
    if (job.done.load(std::memory_order_acquire)) co_return true;
    if (!timer) {
      co_await job.changed.wait(epoch);
      continue;
    }
    auto woke = co_await (job.changed.wait(epoch) || timer->async_wait(asio::use_awaitable));
    if (woke.index() == 1) co_return job.done.load(std::memory_order_acquire);
  }
}
}  // namespace

Task<void> Socket::write_loop() {
  for (;;) {
    while (queue_.empty() && !stopping_) {
      auto epoch = wake_.epoch();
      if (!queue_.empty() || stopping_) break;
      co_await wake_.wait(epoch);
    }
    if (stopping_) co_return;
    // The job is held here as well: close_down (the reader saw the connection end) may
    // finish it and drop current_ while it is being written.
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= job->cost;
    current_ = job;
    Status outcome;
    if (job->abandoned.load(std::memory_order_acquire)) {
      outcome = unexpected(std::string("given up by its sender"));
    } else if (job->is_ping) {
      outcome = co_await ws_->send_ping();
    } else {
      outcome = co_await write_texts(*job);
      // A failed write: what went before it may not have arrived either.
      if (!outcome) report_lost();
    }
    finish(*job, std::move(outcome));
    if (current_ == job) current_.reset();
  }
}

namespace {
// The minimum rate of one run of writes, checked by a timer every step of the meter: below it,
// `on_slow` runs once (it closes the connection, which fails the write in progress: a write
// cannot be stopped half-way and leave the stream usable). The checks run as plain timer
// handlers on the owner's strand, and a run that ends within the first step (almost every
// batch) costs one timer armed and cancelled.
struct RateWatch : std::enable_shared_from_this<RateWatch> {
  RateWatch(asio::any_io_executor ex, util::MinimumRate rule, std::function<void()> slow)
      : meter(rule, util::RateMeter::Clock::now()), timer(std::move(ex)), on_slow(std::move(slow)) {}

  void start() {
    timer.expires_after(meter.step());
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec || self->finished) return;
      if (self->meter.too_slow(util::RateMeter::Clock::now())) {
        self->too_slow = true;
        self->on_slow();
        return;
      }
      self->start();
    });
  }
  void stop() {
    finished = true;
    timer.cancel();
  }

  util::RateMeter meter;
  asio::steady_timer timer;
  std::function<void()> on_slow;
  bool finished = false;
  bool too_slow = false;
};
}  // namespace

Task<Status> Socket::write_texts(Job& job) {
  // No co_await in the expression that builds the lambda: GCC 12 can destroy the
  // temporaries of such an expression twice.
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::function<void()> close = [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->ws_->close();
  };
  auto watch = std::make_shared<RateWatch>(ex, write_rate_, std::move(close));
  watch->start();
  struct StopWatch {
    RateWatch& w;
    ~StopWatch() { w.stop(); }
  } stop_watch{*watch};

  Status outcome;
  auto& messages = job.messages;
  for (std::size_t start = 0; start < messages.size() && outcome; start += job.chunk) {
    if (start > 0 && job.abandoned.load(std::memory_order_acquire)) {
      outcome = unexpected(std::string("given up by its sender"));
      break;
    }
    std::size_t end = std::min(messages.size(), start + job.chunk);
    std::size_t i = start;
    while (i < end) {
      std::vector<std::string> run;
      std::size_t bytes = 0;
      while (i < end && (run.empty() || bytes + messages[i].size() <= kRunBytes)) {
        bytes += messages[i].size();
        run.push_back(std::move(messages[i]));
        ++i;
      }
      if (auto st = co_await ws_->send_texts(run); !st) {
        outcome = std::move(st);
        break;
      }
      watch->meter.add(bytes);
    }
    if (outcome) co_await runtime::sleep_for(job.pause);
  }
  if (!outcome && watch->too_slow)
    outcome = unexpected("the messages left at " + write_rate_.describe() + "; the connection is closed");
  co_return outcome;
}

Task<void> Socket::read_loop() {
  for (;;) {
    net::Frame frame = co_await ws_->next_frame(std::chrono::duration_cast<std::chrono::milliseconds>(kReadWindow));
    switch (frame.kind) {
      case net::FrameKind::None:
        continue;
      case net::FrameKind::End:
      case net::FrameKind::Error:
        // The connection is gone: the senders waiting on it learn so now, whatever becomes of
        // the writing side (the owner ends once both sides have).
        close_down();
        co_return;
      case net::FrameKind::TooLarge:  // the socket has closed itself; End follows
        log::info(kTarget, "Message refused on channel {}: {}", channel_name_, frame.data);
        continue;
      default:
        break;
    }
    // Any frame resets the count. Text, binary, ping and pong frames are the cloud answering
    // on the channel: what was written before them has arrived, so the program's position may
    // move again. A close frame ends the channel and proves nothing.
    pings_in_flight_.store(0, std::memory_order_release);
    answers_.fetch_add(1, std::memory_order_acq_rel);
    if (frame.kind != net::FrameKind::Close && events_) events_->channel_answered(program_id_);
    if (frame.kind != net::FrameKind::Text && frame.kind != net::FrameKind::Pong)
      log::debug(kTarget, "Unsupported message type received on channel {}.", channel_name_);
  }
}

}  // namespace quillon::channel_manager
