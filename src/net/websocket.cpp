#include "net/websocket.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "net/corked_stream.hpp"
#include "net/transport.hpp"
#include "net/url.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/deadline.hpp"
#include "runtime/run_on.hpp"
#include "runtime/strand.hpp"
#include "runtime/wait_list.hpp"

namespace quillon::net {

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using detail::error_code;
using detail::TlsStream;
using PlainStream = beast::tcp_stream;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The reader takes a message in pieces of at most this many bytes, so a message longer
// than the limit is dropped piece by piece and never held whole.
constexpr std::size_t kReadPiece = 64 * 1024;
// Control frames (seen while a read is in progress) are dropped beyond this many queued
// control frames: a peer sending nothing but pings cannot grow the queue.
constexpr std::size_t kControlLimit = 1024;
// Text messages shorter than this are held back and sent together, up to about this many
// bytes at a time (one TLS record).
constexpr std::size_t kCorkedBytes = 16 * 1024;

// One WebSocket connection and the frames read from it. Every member is used only on
// `strand`: the reader, the writers, the waiters and close() all run there.
//
// Lifetime: the public handle, the reader coroutine and any operation in progress each
// hold a shared reference. Dropping the handle closes the socket; the reader's pending
// read then fails, the reader ends and the last reference goes with it.
template <class NextLayer>
class Connection : public std::enable_shared_from_this<Connection<NextLayer>> {
 public:
  static constexpr bool kTls = std::is_same_v<NextLayer, TlsStream>;

  Connection(asio::any_io_executor strand, WebSocketLimits limits) requires(!kTls)
      : strand_(strand), limits_(limits), ws_(strand) {}
  Connection(asio::any_io_executor strand, WebSocketLimits limits,
             std::shared_ptr<detail::ssl::context> tls) requires(kTls)
      : strand_(strand), limits_(limits), tls_(std::move(tls)), ws_(strand, *tls_) {}

  const asio::any_io_executor& strand() const { return strand_; }

  // TCP, TLS and the opening handshake, each step within `limit`: a peer that accepts
  // the connection and then stays silent must not hold the caller for ever.
  Task<Status> open(const Url& url, std::chrono::milliseconds limit) {
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.expires_after(limit);
    if (auto st = co_await detail::connect_tcp(tcp, url, std::chrono::steady_clock::now() + limit); !st) co_return st;
    if constexpr (kTls) {
      if (auto st = co_await detail::tls_handshake(ws_.next_layer().next_layer(), url); !st) co_return st;
    }
    // From here the WebSocket layer keeps its own time; the connection then stays open
    // without a limit (the link's and the channels' pings watch it).
    tcp.expires_never();
    websocket::stream_base::timeout times{};
    times.handshake_timeout = limit;
    times.idle_timeout = websocket::stream_base::none();
    times.keep_alive_pings = false;
    ws_.set_option(times);
    ws_.read_message_max(0);   // the reader applies limits_.max_message itself, and goes on
    ws_.auto_fragment(false);  // one message, one frame
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) { on_control(kind, payload); });
    websocket::response_type answer;
    auto [ec] = co_await ws_.async_handshake(answer, url.host_header, url.target, use_tuple);
    if (!ec) co_return Status{};
    if (ec == websocket::error::upgrade_declined) {
      std::string text = "WebSocket handshake refused: HTTP " + std::to_string(answer.result_int());
      if (!answer.reason().empty()) text += " " + std::string(answer.reason());
      co_return unexpected(std::move(text));
    }
    co_return unexpected("WebSocket handshake failed: " + ec.message());
  }

  // Reads messages until the connection ends, queueing each one. The read-ahead budget
  // is checked before every piece. A message beyond the size limit is not read on: one
  // TooLarge frame says so, and the connection is closed.
  static Task<void> read_loop(std::shared_ptr<Connection> self) {
    try {
      // Never more than one piece beyond the limit, so a long message costs no doubled buffer.
      beast::flat_buffer buffer(self->limits_.max_message + kReadPiece);
      for (;;) {
        while (!self->closed_ && self->queued_bytes_ >= self->limits_.read_ahead) {
          auto epoch = self->changed_.epoch();
          co_await self->changed_.wait(epoch);
        }
        if (self->closed_) break;
        auto [ec, n] = co_await self->ws_.async_read_some(buffer, kReadPiece, use_tuple);
        self->received_.fetch_add(n, std::memory_order_relaxed);
        if (ec) {
          self->finish(ec);
          co_return;
        }
        if (buffer.size() > self->limits_.max_message) {
          self->push(Frame{FrameKind::TooLarge, "a message longer than " + std::to_string(self->limits_.max_message) +
                                                    " bytes arrived; the connection is closed"});
          self->shutdown();
          break;
        }
        if (!self->ws_.is_message_done()) continue;
        FrameKind kind = self->ws_.got_text() ? FrameKind::Text : FrameKind::Binary;
        self->push(Frame{kind, beast::buffers_to_string(buffer.data())});
        buffer.clear();
        if (buffer.capacity() > kReadPiece) buffer.shrink_to_fit();  // a long message leaves no big buffer
      }
    } catch (const std::exception&) {
    }
    self->finish(asio::error::operation_aborted);
  }

  // Waits up to `window` for the next queued frame.
  static Task<Frame> wait_frame(std::shared_ptr<Connection> self, std::chrono::milliseconds window) {
    auto got = co_await runtime::with_deadline(next_frame(self), window);
    if (got) co_return std::move(*got);
    if (auto f = self->pop()) co_return std::move(*f);
    co_return Frame{FrameKind::None, {}};
  }
  // The next queued frame, however long it takes.
  static Task<Frame> next_frame(std::shared_ptr<Connection> self) {
    for (;;) {
      if (auto f = self->pop()) co_return std::move(*f);
      auto epoch = self->changed_.epoch();
      co_await self->changed_.wait(epoch);
    }
  }

  // Writes text frames one after the other; one writer at a time. Each frame has the
  // write limit to be written, counted from its own start; one deadline serves the run.
  // Small frames are held back and leave together (see CorkedStream), so a batch of log
  // lines costs a few TLS records and system calls instead of one per line.
  static Task<Status> write_texts(std::shared_ptr<Connection> self, const std::string* texts, std::size_t count) {
    auto guard = co_await self->write_mutex_.lock();
    auto deadline = self->arm_write_deadline();
    auto& corked = self->ws_.next_layer();
    // Whatever ends this early (a failure, cancellation) leaves the stream uncorked, so a
    // later ping is never held back.
    struct Uncorked {
      detail::CorkedStream<NextLayer>& stream;
      ~Uncorked() {
        if (stream.corked()) stream.discard();
      }
    } uncorked{corked};
    auto flush = [&]() -> Task<Status> {
      deadline.restart();
      if (auto ec = co_await corked.uncork(); ec) co_return unexpected(self->write_failure("sending failed: ", ec));
      co_return Status{};
    };
    for (std::size_t i = 0; i < count; ++i) {
      if (auto st = self->usable(); !st) co_return st;
      const bool small = texts[i].size() < kCorkedBytes;
      if (!small && corked.corked()) {
        if (auto st = co_await flush(); !st) co_return st;
      }
      if (small) corked.cork();
      self->ws_.text(true);
      deadline.restart();
      auto [ec, n] = co_await self->ws_.async_write(asio::buffer(texts[i]), use_tuple);
      (void)n;
      if (ec) co_return unexpected(self->write_failure("sending failed: ", ec));
      if (corked.held() >= kCorkedBytes) {
        if (auto st = co_await flush(); !st) co_return st;
      }
    }
    if (corked.corked()) {
      if (auto st = co_await flush(); !st) co_return st;
    }
    co_return Status{};
  }

  static Task<Status> write_ping(std::shared_ptr<Connection> self) {
    auto guard = co_await self->write_mutex_.lock();
    if (auto st = self->usable(); !st) co_return st;
    auto deadline = self->arm_write_deadline();
    auto [ec] = co_await self->ws_.async_ping(websocket::ping_data{}, use_tuple);
    deadline.disarm();
    if (ec) co_return unexpected(self->write_failure("sending a ping failed: ", ec));
    co_return Status{};
  }

  std::size_t queued_frames() const { return queued_frames_.load(std::memory_order_relaxed); }
  std::uint64_t bytes_received() const { return received_.load(std::memory_order_relaxed); }

  // Closes the socket; pending operations fail and the reader ends. Runs on the strand.
  void shutdown() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    auto& tcp = beast::get_lowest_layer(ws_);
    tcp.socket().shutdown(detail::tcp::socket::shutdown_both, ignored);
    tcp.close();
    changed_.notify_all();
  }

 private:
  // The deadline of the writes of one writer. When a write is still unfinished `limits_.write`
  // after it started, the connection is closed: Beast cannot stop a write half-way and keep
  // the stream, and the pending write then fails. A run of writes shares one timer: starting
  // the next write only moves the due time, and the timer, when it fires early, waits again.
  struct DeadlineState {
    std::chrono::steady_clock::time_point due;
    bool finished = false;
  };

  class WriteDeadline {
   public:
    WriteDeadline(std::shared_ptr<asio::steady_timer> timer, std::shared_ptr<DeadlineState> state,
                  std::chrono::steady_clock::duration limit)
        : timer_(std::move(timer)), state_(std::move(state)), limit_(limit) {}
    WriteDeadline(WriteDeadline&&) = default;
    ~WriteDeadline() { disarm(); }
    // The next write starts now and has the whole limit.
    void restart() { state_->due = std::chrono::steady_clock::now() + limit_; }
    void disarm() {
      if (!state_ || state_->finished) return;
      state_->finished = true;
      timer_->cancel();
    }

   private:
    std::shared_ptr<asio::steady_timer> timer_;
    std::shared_ptr<DeadlineState> state_;
    std::chrono::steady_clock::duration limit_;
  };

  WriteDeadline arm_write_deadline() {
    auto timer = std::make_shared<asio::steady_timer>(strand_);
    auto state = std::make_shared<DeadlineState>();
    state->due = std::chrono::steady_clock::now() + limits_.write;
    timer->expires_at(state->due);
    watch_deadline(this->shared_from_this(), timer, state);
    return WriteDeadline(std::move(timer), std::move(state), limits_.write);
  }

  // Runs on the strand, like the writes' own completions; `finished` tells which came first.
  static void watch_deadline(std::weak_ptr<Connection> weak, std::shared_ptr<asio::steady_timer> timer,
                             std::shared_ptr<DeadlineState> state) {
    timer->async_wait([weak = std::move(weak), timer, state](const error_code& ec) mutable {
      if (ec || state->finished) return;
      if (std::chrono::steady_clock::now() < state->due) {
        timer->expires_at(state->due);
        watch_deadline(std::move(weak), std::move(timer), std::move(state));
        return;
      }
      state->finished = true;
      if (auto self = weak.lock()) {
        self->write_timed_out_ = true;
        self->shutdown();
      }
    });
  }

  std::string write_failure(std::string_view prefix, const error_code& ec) const {
    if (write_timed_out_) return std::string(kWriteTimedOut);
    return std::string(prefix) + ec.message();
  }

  Status usable() const {
    if (write_timed_out_) return unexpected(std::string(kWriteTimedOut));
    if (closed_) return unexpected(std::string("the connection is closed"));
    if (ended_) return unexpected(failure_);
    return Status{};
  }

  static bool is_control(FrameKind k) { return k == FrameKind::Ping || k == FrameKind::Pong || k == FrameKind::Close; }

  void push(Frame f) {
    queued_bytes_ += f.data.size() + kFrameOverhead;
    if (is_control(f.kind)) ++queued_controls_;
    queue_.push_back(std::move(f));
    queued_frames_.store(queue_.size(), std::memory_order_relaxed);
    changed_.notify_all();
  }

  std::optional<Frame> pop() {
    if (!queue_.empty()) {
      Frame f = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= f.data.size() + kFrameOverhead;
      if (is_control(f.kind)) --queued_controls_;
      queued_frames_.store(queue_.size(), std::memory_order_relaxed);
      changed_.notify_all();  // the reader may be waiting for room
      return f;
    }
    if (ended_) return Frame{FrameKind::End, {}};
    return std::nullopt;
  }

  void on_control(websocket::frame_type kind, beast::string_view payload) {
    if (queued_controls_ >= kControlLimit) return;
    FrameKind k = kind == websocket::frame_type::ping   ? FrameKind::Ping
                  : kind == websocket::frame_type::pong ? FrameKind::Pong
                                                        : FrameKind::Close;
    push(Frame{k, std::string(payload)});
  }

  void finish(const error_code& ec) {
    if (ended_) return;
    ended_ = true;
    if (closed_) {
      failure_ = "the connection is closed";
    } else if (ec == websocket::error::closed) {
      failure_ = "the connection was closed by the peer";
    } else {
      failure_ = "the connection failed: " + ec.message();
      push(Frame{FrameKind::Error, failure_});
    }
    changed_.notify_all();
  }

  asio::any_io_executor strand_;
  WebSocketLimits limits_;
  std::shared_ptr<detail::ssl::context> tls_;  // outlives ws_
  websocket::stream<detail::CorkedStream<NextLayer>> ws_;
  std::deque<Frame> queue_;
  std::size_t queued_bytes_ = 0;               // payload + kFrameOverhead of every queued frame
  std::size_t queued_controls_ = 0;            // queued ping, pong and close frames
  std::atomic<std::size_t> queued_frames_{0};  // queue_.size(), readable from any thread
  std::atomic<std::uint64_t> received_{0};     // message payload bytes read, from any thread
  bool write_timed_out_ = false;               // a write passed its deadline; the connection is closed
  bool ended_ = false;                         // the reader has stopped; End (after any Error) from now on
  bool closed_ = false;                        // closed by our side
  std::string failure_;                        // why sends fail once ended_
  runtime::WaitList changed_;
  runtime::AsyncMutex write_mutex_;
};

template <class NextLayer>
class Handle final : public WebSocket {
  using Conn = Connection<NextLayer>;

 public:
  explicit Handle(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  ~Handle() override { close(); }

  Task<Status> send_text(std::string text) override {
    auto c = c_;
    co_return co_await guarded(runtime::run_on(c->strand(), Conn::write_texts(c, &text, 1)));
  }

  Task<Status> send_texts(const std::vector<std::string>& texts) override {
    auto c = c_;
    co_return co_await guarded(runtime::run_on(c->strand(), Conn::write_texts(c, texts.data(), texts.size())));
  }

  Task<Status> send_ping() override {
    auto c = c_;
    co_return co_await guarded(runtime::run_on(c->strand(), Conn::write_ping(c)));
  }

  Task<Frame> next_frame(std::chrono::milliseconds window) override {
    auto c = c_;
    try {
      co_return co_await runtime::run_on(c->strand(), Conn::wait_frame(c, window));
    } catch (const std::exception&) {
      // Only a cancelled caller gets here; it will not look at the answer.
      co_return Frame{FrameKind::None, {}};
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    asio::post(c_->strand(), [c = c_] { c->shutdown(); });
  }

  std::size_t queued_frames() const override { return c_->queued_frames(); }
  std::uint64_t bytes_received() const override { return c_->bytes_received(); }

 private:
  static Task<Status> guarded(Task<Status> t) {
    try {
      co_return co_await std::move(t);
    } catch (const std::exception& e) {
      co_return unexpected(std::string("sending failed: ") + e.what());
    }
  }

  std::shared_ptr<Conn> c_;
  std::atomic<bool> closed_{false};
};

using Opened = Expected<std::shared_ptr<WebSocket>, std::string>;

template <class NextLayer>
Task<Opened> open_on_strand(std::shared_ptr<Connection<NextLayer>> c, Url url, std::chrono::milliseconds limit) {
  if (auto st = co_await c->open(url, limit); !st) {
    c->shutdown();
    co_return unexpected(st.error());
  }
  asio::co_spawn(c->strand(), Connection<NextLayer>::read_loop(c), asio::detached);
  co_return std::shared_ptr<WebSocket>(std::make_shared<Handle<NextLayer>>(c));
}

}  // namespace

Task<Expected<std::shared_ptr<WebSocket>, std::string>> WebSocket::connect(std::string url, WebSocketLimits limits) {
  try {
    auto parsed = parse_url(url);
    if (!parsed) co_return unexpected(parsed.error());
    if (parsed->scheme != "ws" && parsed->scheme != "wss")
      co_return unexpected("unsupported URL scheme \"" + parsed->scheme + "\" for a WebSocket");
    asio::any_io_executor strand = runtime::task_strand(co_await asio::this_coro::executor);
    if (parsed->secure()) {
      auto ctx = detail::client_tls_context();
      if (!ctx) co_return unexpected(ctx.error());
      auto c = std::make_shared<Connection<TlsStream>>(strand, limits, *ctx);
      co_return co_await runtime::run_on(strand, open_on_strand(c, std::move(*parsed), limits.open));
    }
    auto c = std::make_shared<Connection<PlainStream>>(strand, limits);
    co_return co_await runtime::run_on(strand, open_on_strand(c, std::move(*parsed), limits.open));
  } catch (const std::exception& e) {
    co_return unexpected(std::string("WebSocket connection failed: ") + e.what());
  }
}

}  // namespace quillon::net
