// Cleartext HTTP/2 (prior knowledge) over nghttp2's server session.
//
// The session is fed from the socket (read -> nghttp2_session_mem_recv) and drained
// into it (nghttp2_session_mem_send -> one outstanding write). Each complete request
// is answered by a task of its own on the connection's strand, so a slow "/apps"
// does not hold up the other streams.
//
// Bounds: at most h2_max_concurrent_streams open streams (advertised in SETTINGS); a
// reset stream's work is cancelled; a client that resets streams faster than it could
// use them gets GOAWAY (ENHANCE_YOUR_CALM); what we queue for a client that does not
// read is bounded (answers are produced only as the socket takes them, at most 100
// streams, and the session ends when more than kMaxOutboundAcks control answers such
// as PING acknowledgements pile up); each write must end within write_timeout; the
// idle deadline moves only when a request is answered, never because frames arrived.
#include <nghttp2/nghttp2.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>

#include "log/log.hpp"
#include "web_server/internal.hpp"

namespace quillon::web_server {
namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMaxWriteChunk = 64 * 1024;
constexpr std::size_t kMaxOutboundAcks = 1000;

// Lets a reset stream cancel the task answering it.
struct StreamControl {
  explicit StreamControl(asio::any_io_executor ex) : reset(std::move(ex)) {
    reset.expires_at(asio::steady_timer::time_point::max());
  }
  asio::steady_timer reset;  // cancelled when the stream is closed before its answer
  bool was_reset = false;    // for a reset that comes before the answering task waits
  void cancel() {
    was_reset = true;
    reset.cancel();
  }
};

struct H2Stream {
  std::string method;
  std::string path;
  bool dispatched = false;
  std::shared_ptr<StreamControl> control;  // set when dispatched
  std::optional<Response> response;
  std::size_t sent = 0;
};

// Path of a route that may wait long (on the engine), and so is worth cancelling on a
// reset; the others answer at once or after a moment's lock.
bool waits(std::string_view target) { return request_path(target) == "/apps"; }

class H2Session : public std::enable_shared_from_this<H2Session> {
 public:
  H2Session(std::shared_ptr<const WebServer::State> st, Connection& conn, asio::any_io_executor strand)
      : st_(std::move(st)),
        conn_(conn),
        strand_(strand),
        wake_(strand),
        reset_tokens_(conn.limits.h2_reset_burst),
        last_refill_(Clock::now()),
        idle_since_(Clock::now()) {}
  ~H2Session() {
    if (session_) nghttp2_session_del(session_);
  }
  H2Session(const H2Session&) = delete;
  H2Session& operator=(const H2Session&) = delete;

  Task<void> run(std::string initial) {
    using namespace asio::experimental::awaitable_operators;
    // Answers still being worked out must not touch the connection once this returns.
    struct MarkClosed {
      bool& closed;
      ~MarkClosed() { closed = true; }
    } mark{closed_};
    if (!open()) co_return;
    update_deadline();
    feed(reinterpret_cast<const std::uint8_t*>(initial.data()), initial.size());
    co_await (read_loop() && write_loop());
  }

 private:
  bool open() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &H2Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &H2Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &H2Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &H2Session::on_stream_close);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, &H2Session::on_invalid_frame);
    nghttp2_option* option = nullptr;
    if (nghttp2_option_new(&option) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_max_outbound_ack(option, kMaxOutboundAcks);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, conn_.limits.h2_max_concurrent_streams}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  // Hands received bytes to the session; a protocol error stops reading (the session
  // has queued its GOAWAY, which the writer still sends).
  void feed(const std::uint8_t* data, std::size_t size) {
    const auto rv = nghttp2_session_mem_recv(session_, data, size);
    if (rv < 0) {
      log::debug(kTarget, "HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(rv)));
      reader_done_ = true;
    }
    update_deadline();
    kick();
  }

  Task<void> read_loop() {
    std::array<std::uint8_t, 16 * 1024> buf;
    while (!reader_done_) {
      auto [ec, n] = co_await conn_.socket.async_read_some(asio::buffer(buf), kTuple);
      if (ec) {
        reader_done_ = true;
        kick();
        break;
      }
      feed(buf.data(), n);
    }
  }

  Task<void> write_loop() {
    for (;;) {
      out_.clear();
      while (out_.size() < kMaxWriteChunk) {
        const std::uint8_t* data = nullptr;
        const auto n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          log::debug(kTarget, "HTTP/2 session error: {}", nghttp2_strerror(static_cast<int>(n)));
          reader_done_ = true;
          break;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
      }
      if (!out_.empty()) {
        writing_ = true;
        write_started_ = Clock::now();
        update_deadline();
        auto [ec, n] = co_await asio::async_write(conn_.socket, asio::buffer(out_), kTuple);
        writing_ = false;
        if (ec) break;
        update_deadline();
        continue;
      }
      if (reader_done_ || (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_))) break;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) break;
    }
    // Ends the reader too, if it is still waiting.
    reader_done_ = true;
    conn_.close();
  }

  void kick() { wake_.cancel(); }

  // A write must end within write_timeout of its start; otherwise, while requests are
  // being answered, their route deadline bounds the wait; otherwise the connection
  // may stay idle for h2_idle_timeout after its last answer.
  void update_deadline() {
    conn_.set_idle(!writing_ && in_flight_ == 0);
    if (writing_) {
      conn_.set_deadline(write_started_ + conn_.limits.write_timeout);
    } else if (in_flight_ > 0) {
      conn_.never_expires();
    } else {
      conn_.set_deadline(idle_since_ + conn_.limits.h2_idle_timeout);
    }
  }

  void dispatch(std::int32_t id, H2Stream& s) {
    s.dispatched = true;
    ++in_flight_;
    update_deadline();
    if (waits(s.path)) s.control = std::make_shared<StreamControl>(strand_);
    asio::co_spawn(strand_, answer(shared_from_this(), id, Request{s.method, s.path}, s.control), asio::detached);
  }

  static Task<void> until_reset(std::shared_ptr<StreamControl> control) {
    if (!control->was_reset) co_await control->reset.async_wait(kTuple);
  }

  static Task<void> answer(std::shared_ptr<H2Session> self, std::int32_t id, Request request,
                           std::shared_ptr<StreamControl> control) {
    using namespace asio::experimental::awaitable_operators;
    std::optional<Response> response;
    try {
      if (control) {
        auto raced = co_await (route(self->st_, std::move(request)) || until_reset(control));
        if (raced.index() == 0) response = std::move(std::get<0>(raced));
      } else {
        response = co_await route(self->st_, std::move(request));
      }
    } catch (const std::exception& e) {
      log::debug(kTarget, "HTTP/2 stream {} not answered: {}", id, e.what());
    }
    --self->in_flight_;
    if (self->closed_) co_return;
    self->idle_since_ = Clock::now();
    if (response) self->respond(id, std::move(*response));
    self->update_deadline();
    self->kick();
  }

  // Takes one reset from the client's allowance; false when it is used up.
  bool allow_reset() {
    const auto now = Clock::now();
    const double refill = std::chrono::duration<double>(now - last_refill_).count() * conn_.limits.h2_resets_per_second;
    last_refill_ = now;
    reset_tokens_ = std::min<double>(conn_.limits.h2_reset_burst, reset_tokens_ + refill);
    if (reset_tokens_ < 1) return false;
    reset_tokens_ -= 1;
    return true;
  }

  void client_reset() {
    if (calmed_ || allow_reset()) return;
    calmed_ = true;
    log::debug(kTarget, "HTTP/2 client resets streams too fast; closing the connection");
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    reader_done_ = true;  // what it sends from now on is not read
    kick();
  }

  void respond(std::int32_t id, Response response) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;  // reset by the client meanwhile
    H2Stream& s = *it->second;
    s.response = std::move(response);
    const std::string status = std::to_string(s.response->status);
    const std::string length = std::to_string(s.response->body().size());
    nghttp2_nv nva[3];
    std::size_t n = 0;
    nva[n++] = nv(":status", status);
    if (s.response->content_type) nva[n++] = nv("content-type", *s.response->content_type);
    nva[n++] = nv("content-length", length);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &H2Session::read_body;
    const bool with_body = s.method != "HEAD" && !s.response->body().empty();
    const int rv = nghttp2_submit_response(session_, id, nva, n, with_body ? &provider : nullptr);
    if (rv != 0) {
      log::debug(kTarget, "HTTP/2 stream {} not answered: {}", id, nghttp2_strerror(rv));
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static nghttp2_nv nv(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  static H2Session& self(void* user_data) { return *static_cast<H2Session*>(user_data); }

  static bool is_request_headers(const nghttp2_frame* frame) {
    return frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST;
  }

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (!is_request_headers(frame)) return 0;
    auto stream = std::make_unique<H2Stream>();
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    self(user_data).streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void*) {
    if (!is_request_headers(frame)) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") {
      s->path = v;
    } else if (n == ":method") {
      s->method = v;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self(user_data).client_reset();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (s && !s->dispatched) self(user_data).dispatch(frame->hd.stream_id, *s);
    return 0;
  }

  // Streams the client opens beyond the limit are refused, and count as resets.
  static int on_invalid_frame(nghttp2_session*, const nghttp2_frame* frame, int, void* user_data) {
    if (frame->hd.type == NGHTTP2_HEADERS) self(user_data).client_reset();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    auto& me = self(user_data);
    auto it = me.streams_.find(stream_id);
    if (it == me.streams_.end()) return 0;
    // Closed before its answer was submitted: the work for it stops.
    if (it->second->control && !it->second->response) it->second->control->cancel();
    me.streams_.erase(it);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<H2Stream*>(source->ptr);
    const auto body = s.response->body();
    const std::size_t n = std::min(length, body.size() - s.sent);
    std::memcpy(buf, body.data() + s.sent, n);
    s.sent += n;
    if (s.sent == body.size()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::shared_ptr<const WebServer::State> st_;
  Connection& conn_;  // not touched once closed_ is set
  asio::any_io_executor strand_;
  asio::steady_timer wake_;  // cancelled to wake the writer
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  std::string out_;
  int in_flight_ = 0;
  bool reader_done_ = false;
  bool writing_ = false;
  bool calmed_ = false;  // GOAWAY for too many resets queued
  bool closed_ = false;
  double reset_tokens_;
  Clock::time_point last_refill_;
  Clock::time_point write_started_;
  Clock::time_point idle_since_;  // the session's start or its last answer
};

}  // namespace

Task<void> serve_http2(std::shared_ptr<const WebServer::State> st, Connection& conn, std::string initial) {
  auto session = std::make_shared<H2Session>(std::move(st), conn, co_await asio::this_coro::executor);
  co_await session->run(std::move(initial));
}

}  // namespace quillon::web_server
