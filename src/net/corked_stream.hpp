#pragma once
// A stream whose writes can be held back and sent together. While corked, a write is
// copied into a buffer and completes at once; uncorking sends the buffer with one write
// (over TLS: one record per 16 KiB instead of one record, and one system call, per
// write). Uncorked, writes go straight through. A WebSocket writer corks for a run of
// small messages, so a batch of log lines leaves as a few records, not a hundred.
//
// Used on one strand only (the connection's): the writes, the WebSocket layer's own
// control frames and `uncork` never run at the same time.
#include <cstddef>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include "runtime/asio.hpp"

namespace quillon::net::detail {

template <class Next>
class CorkedStream {
 public:
  using next_layer_type = Next;
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CorkedStream(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return next_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& bufs) {
          if (!corked_) {
            next_.async_write_some(bufs, std::move(handler));
            return;
          }
          std::size_t n = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            asio::const_buffer b(*it);
            held_.append(static_cast<const char*>(b.data()), b.size());
            n += b.size();
          }
          // Never completes inline: the handler runs as if the write had gone out.
          asio::post(get_executor(),
                     boost::beast::bind_front_handler(std::move(handler), boost::system::error_code{}, n));
        },
        token, buffers);
  }

  // Writes are held back from now on.
  void cork() { corked_ = true; }
  bool corked() const { return corked_; }
  // Bytes held back so far.
  std::size_t held() const { return held_.size(); }

  // Sends what is held back, including what is written while this runs, then lets writes
  // through again. On failure what is held is dropped (the connection is then unusable).
  Task<boost::system::error_code> uncork() {
    while (!held_.empty()) {
      std::string out = std::move(held_);
      held_.clear();
      auto [ec, n] = co_await asio::async_write(next_, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) {
        held_.clear();
        corked_ = false;
        co_return ec;
      }
    }
    held_.shrink_to_fit();  // an idle connection keeps no buffer
    corked_ = false;
    co_return boost::system::error_code{};
  }

  // Drops what is held back and lets writes through (a writer that gave up half-way).
  void discard() {
    held_.clear();
    held_.shrink_to_fit();
    corked_ = false;
  }

 private:
  Next next_;
  std::string held_;
  bool corked_ = false;
};

// The WebSocket closing handshake ends the stream underneath.
template <class Next>
void teardown(boost::beast::role_type role, CorkedStream<Next>& stream, boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, CorkedStream<Next>& stream, Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

}  // namespace quillon::net::detail
