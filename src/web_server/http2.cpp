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
//
// Memory: at most h2_apps_streams_per_connection streams may be answering "/apps" (the
// answer itself is shared by every stream and request that got it); a request's header list is at most
// h2_max_header_list (advertised, and any stream over it is reset); the request bytes kept for a connection's open
// streams are at most h2_stream_bytes_per_connection (further streams are refused), however cheaply HPACK lets a client
// repeat a long path; the HPACK tables stay at the default 4 KiB each way. A stream must have its whole request (header
// block, then body) within request_timeout and then body_timeout, or it is reset; a header block still unfinished then
// ends the session, since nothing else can arrive before its end.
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
constexpr std::size_t kIdleWriteBuffer = 4 * 1024;  // kept while idle: the usual small answers fit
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
  std::size_t header_bytes = 0;  // of the request's header list, counted as for SETTINGS
  std::size_t kept = 0;          // of method and path, in H2Session::kept_
  Clock::time_point deadline;    // for the rest of the request (header block or body)
  bool headers_done = false;     // the header block has ended
  bool refused = false;          // reset by us before it was dispatched
  bool dispatched = false;
  bool apps = false;                       // an "/apps" stream, counted in H2Session::apps_streams_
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
        sweep_(strand),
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
    initial = {};  // not kept for the session's life
    co_await ((read_loop() && write_loop()) || request_deadlines());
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
    // Our own HPACK table, whatever table size the client offers; the client's table
    // (what we decode with) stays at the default SETTINGS_HEADER_TABLE_SIZE, 4 KiB.
    nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
    const int rv = nghttp2_session_server_new2(&session_, cbs, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, conn_.limits.h2_max_concurrent_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, conn_.limits.h2_max_header_list}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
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
      // Nothing to send: an idle connection does not keep the buffer of its largest write
      // (up to kMaxWriteChunk and a frame), which hundreds of connections would hold.
      if (out_.capacity() > kIdleWriteBuffer) std::string().swap(out_);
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

  // Resets the streams whose request is not complete by its deadline. Runs until the
  // session ends (the caller cancels it then).
  Task<void> request_deadlines() {
    for (;;) {
      const auto now = Clock::now();
      auto next = Clock::time_point::max();
      bool overdue = false;
      for (auto& [id, s] : streams_) {
        if (s->dispatched || s->refused) continue;
        if (s->deadline > now) {
          next = std::min(next, s->deadline);
          continue;
        }
        log::debug(kTarget, "HTTP/2 stream {}: request not complete in time; reset", id);
        refuse(id, *s, NGHTTP2_CANCEL);
        if (!s->headers_done && !reader_done_) {
          // Its header block is still coming, and nothing else may come before its end.
          nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
          reader_done_ = true;
        }
        overdue = true;
      }
      if (overdue) kick();
      sweep_.expires_at(next);
      co_await sweep_.async_wait(kTuple);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  // A stream's request deadline moved: wakes the sweep if it now comes first.
  void watch_deadline(const H2Stream& s) {
    if (s.deadline < sweep_.expiry()) sweep_.cancel();
  }

  // Resets a stream that was not dispatched; its request bytes go when it closes.
  void refuse(std::int32_t id, H2Stream& s, std::uint32_t error) {
    s.refused = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error);
  }

  // Keeps `value` as the stream's `field`, within the connection's allowance.
  bool keep(H2Stream& s, std::string& field, std::string_view value) {
    const std::size_t after = kept_ - field.size() + value.size();
    if (after > conn_.limits.h2_stream_bytes_per_connection) return false;
    s.kept = s.kept - field.size() + value.size();
    kept_ = after;
    field = value;
    return true;
  }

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
    const bool apps = waits(s.path);
    if (apps && apps_streams_ >= conn_.limits.h2_apps_streams_per_connection) {
      log::debug(kTarget, "HTTP/2 stream {}: {} \"/apps\" streams of this connection open; refused", id, apps_streams_);
      refuse(id, s, NGHTTP2_REFUSED_STREAM);
      kick();
      return;
    }
    s.dispatched = true;
    ++in_flight_;
    update_deadline();
    if (apps) {
      // Counted until the stream closes: while it waits for the listing and while it
      // sends the answer, which a client that does not read may hold for long.
      s.apps = true;
      ++apps_streams_;
      s.control = std::make_shared<StreamControl>(strand_);
    }
    // The path goes with the request (still counted in kept_ until the stream closes).
    asio::co_spawn(strand_, answer(shared_from_this(), id, Request{s.method, std::move(s.path)}, s.control),
                   asio::detached);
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
    auto& me = self(user_data);
    auto stream = std::make_unique<H2Stream>();
    stream->deadline = Clock::now() + me.conn_.limits.request_timeout;
    me.watch_deadline(*stream);
    nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
    me.streams_[frame->hd.stream_id] = std::move(stream);
    return 0;
  }

  // Returning NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE after submitting our own RST_STREAM
  // ends the stream with that error code; the rest of its header block is decoded (the
  // HPACK state needs it) and dropped.
  static int on_header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                       void* user_data) {
    if (!is_request_headers(frame)) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s || s->refused) return 0;
    auto& me = self(user_data);
    constexpr std::size_t kFieldOverhead = 32;  // as SETTINGS_MAX_HEADER_LIST_SIZE counts
    s->header_bytes += namelen + valuelen + kFieldOverhead;
    if (s->header_bytes > me.conn_.limits.h2_max_header_list) {
      log::debug(kTarget, "HTTP/2 stream {}: header list over {} bytes; reset", frame->hd.stream_id,
                 me.conn_.limits.h2_max_header_list);
      me.refuse(frame->hd.stream_id, *s, NGHTTP2_ENHANCE_YOUR_CALM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    std::string* field = n == ":path" ? &s->path : n == ":method" ? &s->method : nullptr;
    if (field && !me.keep(*s, *field, v)) {
      log::debug(kTarget, "HTTP/2 stream {}: the connection's open streams hold {} request bytes; refused",
                 frame->hd.stream_id, me.kept_);
      me.refuse(frame->hd.stream_id, *s, NGHTTP2_REFUSED_STREAM);
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      self(user_data).client_reset();
      return 0;
    }
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* s = static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, frame->hd.stream_id));
    if (!s || s->refused) return 0;
    auto& me = self(user_data);
    if (frame->hd.type == NGHTTP2_HEADERS && !s->headers_done) {
      // The header block is in; the body (if any) has a deadline of its own.
      s->headers_done = true;
      s->deadline = Clock::now() + me.conn_.limits.body_timeout;
      me.watch_deadline(*s);
    }
    if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    if (!s->dispatched) me.dispatch(frame->hd.stream_id, *s);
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
    me.kept_ -= it->second->kept;
    if (it->second->apps) --me.apps_streams_;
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
  asio::steady_timer wake_;   // cancelled to wake the writer
  asio::steady_timer sweep_;  // the next request deadline of a stream
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<H2Stream>> streams_;
  std::string out_;
  std::size_t kept_ = 0;  // request bytes held for the open streams (H2Stream::kept)
  int in_flight_ = 0;
  std::uint32_t apps_streams_ = 0;  // "/apps" streams dispatched and not yet closed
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
