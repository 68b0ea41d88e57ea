// Stream time limits against an engine double that opens every stream and then goes
// silent: an image pull gives up, a followed log keeps waiting.
#include <array>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>
#include <boost/asio/bind_cancellation_slot.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "docker/client.hpp"
#include "docker/world.hpp"

using namespace quillon;
using namespace quillon::docker;
using ::testing::HasSubstr;

namespace {

// An engine that answers the version and the inspect, then opens every stream (an image
// pull's progress, a followed log) with its headers and one item, and goes silent.
class SilentAfterHeadersEngine {
 public:
  explicit SilentAfterHeadersEngine(asio::io_context& io)
      : path_("/tmp/cvn-ut-stalls-" + std::to_string(getpid()) + ".sock"),
        acceptor_((::unlink(path_.c_str()),
                   asio::local::stream_protocol::acceptor(io, asio::local::stream_protocol::endpoint(path_)))) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~SilentAfterHeadersEngine() { ::unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  Task<void> serve() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(acceptor_.get_executor(), answer(std::move(socket)), asio::detached);
    }
  }

  static Task<void> answer(asio::local::stream_protocol::socket socket) {
    std::string request;
    std::array<char, 4096> buf{};
    while (request.find("\r\n\r\n") == std::string::npos) {
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      request.append(buf.data(), n);
    }
    auto whole = [](std::string body) {
      return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    };
    std::string out;
    bool stream = false;
    if (request.starts_with("GET /version ")) {
      out = whole(R"({"ApiVersion":"1.41"})");
    } else if (request.find("/json ") != std::string::npos && request.starts_with("GET /v1.41/containers/")) {
      out = whole(R"({"State":{"Running":true},"Config":{"Tty":true}})");
    } else {
      stream = true;
      std::string item = request.starts_with("POST /v1.41/images/create") ? "{\"status\":\"Pulling\"}\n" : "line\n";
      std::ostringstream chunk;
      chunk << std::hex << item.size() << "\r\n" << item << "\r\n";
      out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk.str();
    }
    auto [wec, written] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    (void)written;
    if (wec || !stream) co_return;
    for (;;) {  // silent until the client hangs up
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }

  std::string path_;
  asio::local::stream_protocol::acceptor acceptor_;
};

// A pull whose progress stream goes silent fails once the request limit passes without a
// byte; a followed log may stay quiet far longer than that.
TEST(ClientTimeout, SilentPullFailsAndQuietLogWaits) {
  asio::io_context io;
  SilentAfterHeadersEngine engine(io);
  auto client = Client::at_socket(engine.path());
  client->set_timeout(std::chrono::milliseconds(300));

  auto pulled = corvane_test::run(io, client->pull_image("127.0.0.1:5000/a:b", RegistryAuth{"u", "p", "s/"}),
                                  std::chrono::seconds(20));
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message, HasSubstr("timed out after 300 ms"));

  auto stream = corvane_test::run(io, client->logs("x", LogsOptions{}), std::chrono::seconds(20));
  ASSERT_TRUE(stream) << stream.error().display();
  auto first = corvane_test::run(io, (*stream)->next(), std::chrono::seconds(20));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, "line\n");
  // Three times the limit without a byte: the next item is still awaited, not failed.
  auto waited = corvane_test::run(
      io,
      [](LogStream& s) -> Task<bool> {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer quiet(co_await asio::this_coro::executor, std::chrono::milliseconds(900));
        auto first = co_await (s.next() || quiet.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
      }(**stream),
      std::chrono::seconds(20));
  EXPECT_TRUE(waited) << "the quiet log stream ended or failed";
}

// Heap bytes in use, every arena and every mmapped block counted.
std::size_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// A followed log that waits for its next line holds no read buffers: twenty quiet programs
// (the agent follows every program's log) must not keep their 64 KiB pieces each.
TEST(QuietLogStreams, HoldNoReadBuffersWhileTheyWait) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocators do not report through mallinfo2";
#endif
  constexpr int kStreams = 20;
  asio::io_context io;
  SilentAfterHeadersEngine engine(io);
  auto client = Client::at_socket(engine.path());
  std::vector<std::unique_ptr<LogStream>> streams;
  streams.reserve(kStreams);
  const std::size_t before = heap_in_use();
  for (int i = 0; i < kStreams; ++i) {
    auto stream = corvane_test::run(io, client->logs("x", LogsOptions{}), std::chrono::seconds(20));
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = corvane_test::run(io, (*stream)->next(), std::chrono::seconds(20));
    ASSERT_TRUE(first && *first);
    streams.push_back(std::move(*stream));
  }
  int ended = 0;
  std::vector<asio::cancellation_signal> stops(kStreams);
  for (int i = 0; i < kStreams; ++i)
    asio::co_spawn(
        io,
        [](LogStream& s, int& ended) -> Task<void> {
          co_await s.next();
          ++ended;  // only a stream that ended, failed or was cancelled gets here
        }(*streams[i], ended),
        asio::bind_cancellation_slot(stops[i].slot(), asio::detached));
  io.run_for(std::chrono::milliseconds(300));  // every stream is now waiting on its socket
  const std::size_t after = heap_in_use();
  EXPECT_EQ(ended, 0);
  // A waiting stream costs its parser, its coroutine frames and the engine double's side of
  // the socket, a few KiB; one that kept its read pieces would cost over 64 KiB more.
  const std::size_t per_stream = after > before ? (after - before) / kStreams : 0;
  EXPECT_LT(per_stream, 24u * 1024) << "each waiting stream grew the heap by " << per_stream << " bytes";
  // The waits end before their streams go: a stream is never destroyed under a pending read.
  for (auto& stop : stops) stop.emit(asio::cancellation_type::terminal);
  for (int i = 0; i < 100 && ended < kStreams; ++i) io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(ended, kStreams);
  streams.clear();
}

}  // namespace
