#include "net/websocket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <set>

#include <fmt/format.h>

#include "net/frame_pump.hpp"
#include "net_test_support.hpp"
#include "runtime/runtime.hpp"

namespace quillon::net {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using testing::make_url;
using testing::run_bounded;
using Socket = std::shared_ptr<WebSocket>;

}  // namespace

// Readable frame kinds in failure messages.
void PrintTo(FrameKind k, std::ostream* os) {
  static const char* names[] = {"None", "Text", "Binary", "Ping", "Pong", "Close", "End", "Error", "TooLarge"};
  *os << names[static_cast<int>(k)];
}

namespace {

class WebSocketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture(); }

  Expected<Socket, std::string> connect(const std::string& url, WebSocketLimits limits = {}) {
    auto out = run_bounded(io_, WebSocket::connect(url, limits));
    if (!out) return unexpected(std::string("test bound passed: connect hung"));
    return std::move(*out);
  }

  Socket open(const std::string& url, WebSocketLimits limits = {}) {
    auto ws = connect(url, limits);
    EXPECT_TRUE(ws) << ws.error();
    return ws ? *ws : nullptr;
  }

  Status send(const Socket& ws, std::string text) {
    auto st = run_bounded(io_, ws->send_text(std::move(text)));
    return st ? *st : Status(unexpected("test bound passed: send hung"));
  }

  Frame next(const Socket& ws, std::chrono::milliseconds window = 10s) {
    auto f = run_bounded(io_, ws->next_frame(window), window + 10s);
    return f ? *f : Frame{FrameKind::Error, "test bound passed: next_frame hung"};
  }

  // Lets the reader run (no task of ours) until `condition` holds or `limit` passes.
  bool run_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      io_.restart();
      io_.run_for(20ms);
    }
    return true;
  }

  static std::string ws_url(bool tls, std::string_view path) {
    return tls ? make_url("wss", fixture().tls, path) : make_url("ws", fixture().plain, path);
  }

  asio::io_context io_;
};

TEST_F(WebSocketTest, TextBothWaysWithQueryKeptVerbatim) {
  const std::string target =
      "/ws/chan/q1/AbCdE12345?subscriptionType=Key_Shared&receiverQueueSize=50"
      "&token=eyJ%2Bx%2Fy%3D%3D+z";
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = open(ws_url(tls, target));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send(ws, "path"));
    Frame f = next(ws);
    EXPECT_EQ(f.kind, FrameKind::Text);
    EXPECT_EQ(f.data, target);

    ASSERT_TRUE(run_bounded(io_, ws->send_texts({"one", "two", "three"})).value_or(Status(unexpected("hung"))));
    for (const char* expected : {"one", "two", "three"}) {
      f = next(ws);
      EXPECT_EQ(f.kind, FrameKind::Text);
      EXPECT_EQ(f.data, expected);
    }
  }
}

// A batch mixes messages that are held back and sent together with ones too large for
// that; the peer pings in the middle of it. Everything arrives once, in order and intact,
// the pong to the peer's ping gets out, and a ping of ours after the batch is not held.
TEST_F(WebSocketTest, ABatchOfSmallAndLargeMessagesArrivesInOrder) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = open(ws_url(tls, "/ws/batch"));
    ASSERT_TRUE(ws);
    std::vector<std::string> batch;
    for (int i = 0; i < 120; ++i) batch.push_back(fmt::format("line {:03d} {}", i, std::string(i % 7 * 40, 'a')));
    batch.push_back("ping-me:in-batch");
    for (std::size_t size : {20000, 10, 16383, 16384, 16385, 3}) batch.push_back(std::string(size, 'L'));
    for (int i = 0; i < 30; ++i) batch.push_back(fmt::format("tail {:02d}", i));
    ASSERT_TRUE(run_bounded(io_, ws->send_texts(batch)).value_or(Status(unexpected("hung"))));

    std::vector<std::string> echoed;
    bool pinged = false, ponged = false;
    while (echoed.size() < batch.size() - 1 || !ponged) {
      Frame f = next(ws);
      if (f.kind == FrameKind::Ping) {
        pinged = true;
      } else if (f.kind == FrameKind::Text && f.data == "pong:in-batch") {
        ponged = true;
      } else {
        ASSERT_EQ(f.kind, FrameKind::Text) << f.data;
        echoed.push_back(f.data);
      }
    }
    std::vector<std::string> expected = batch;
    std::erase(expected, std::string("ping-me:in-batch"));
    EXPECT_EQ(echoed, expected);
    EXPECT_TRUE(pinged);

    auto st = run_bounded(io_, ws->send_ping());
    ASSERT_TRUE(st && *st);
    EXPECT_EQ(next(ws).kind, FrameKind::Pong);
  }
}

TEST_F(WebSocketTest, PingsBothWays) {
  auto ws = open(ws_url(true, "/ws/ping"));
  ASSERT_TRUE(ws);

  // Our ping is answered by a pong frame.
  auto st = run_bounded(io_, ws->send_ping());
  ASSERT_TRUE(st && *st);
  Frame f = next(ws);
  EXPECT_EQ(f.kind, FrameKind::Pong);
  EXPECT_EQ(f.data, "");

  // The peer's ping is seen, and answered without our help (the peer reports the pong).
  ASSERT_TRUE(send(ws, "ping-me:are-you-there"));
  f = next(ws);
  EXPECT_EQ(f.kind, FrameKind::Ping);
  EXPECT_EQ(f.data, "are-you-there");
  f = next(ws);
  EXPECT_EQ(f.kind, FrameKind::Text);
  EXPECT_EQ(f.data, "pong:are-you-there");
}

TEST_F(WebSocketTest, PassedWindowLeavesTheStreamIntact) {
  auto ws = open(ws_url(false, "/ws/window"));
  ASSERT_TRUE(ws);
  for (auto window : {0ms, 1ms, 50ms}) EXPECT_EQ(next(ws, window).kind, FrameKind::None);
  ASSERT_TRUE(send(ws, "after the windows"));
  Frame f = next(ws);
  EXPECT_EQ(f.kind, FrameKind::Text);
  EXPECT_EQ(f.data, "after the windows");
}

TEST_F(WebSocketTest, BurstBeyondTheReadAheadArrivesInOrder) {
  auto ws = open(ws_url(false, "/ws/burst"));
  ASSERT_TRUE(ws);
  ASSERT_TRUE(send(ws, "burst:300"));
  // Let the burst pile up untaken, so the reader has to pause and resume.
  io_.restart();
  io_.run_for(300ms);
  for (int i = 0; i < 300; ++i) {
    Frame f = next(ws);
    ASSERT_EQ(f.kind, FrameKind::Text) << f.data;
    ASSERT_EQ(f.data, "b" + std::to_string(i));
  }
  EXPECT_EQ(next(ws, 0ms).kind, FrameKind::None);
  ASSERT_TRUE(send(ws, "still alive"));
  EXPECT_EQ(next(ws).data, "still alive");
}

// Messages up to the limit arrive whole; a longer one (text or binary) is reported once
// as TooLarge, with the limit in its text, and the connection is closed: nothing after it
// can be taken for a frame of its own. Sends then fail, and the next wait gives End.
TEST_F(WebSocketTest, AMessageBeyondTheSizeLimitClosesTheConnection) {
  const std::size_t max = WebSocketLimits{}.max_message;
  ASSERT_EQ(max, 1024u * 1024u);
  ASSERT_EQ(kCommandMessageLimit, 64u * 1024u * 1024u);
  struct Case {
    std::string command;
    FrameKind kind;
    std::size_t size;  // of the data when it arrives (TooLarge: its text)
  };
  const std::string refused =
      "a message longer than " + std::to_string(max) + " bytes arrived; the connection is closed";
  const Case cases[] = {
      {"big:" + std::to_string(max - 1), FrameKind::Text, max - 1},
      {"big:" + std::to_string(max), FrameKind::Text, max},
      {"big-binary:" + std::to_string(max), FrameKind::Binary, max},
      {"big:0", FrameKind::Text, 0},
      {"big:" + std::to_string(max + 1), FrameKind::TooLarge, refused.size()},
      {"big-binary:" + std::to_string(max + 1), FrameKind::TooLarge, refused.size()},
      {"big:" + std::to_string(8 * max), FrameKind::TooLarge, refused.size()},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.command);
      auto ws = open(ws_url(tls, "/ws/big"));
      ASSERT_TRUE(ws);
      ASSERT_TRUE(send(ws, c.command));
      Frame f = next(ws, 30s);
      EXPECT_EQ(f.kind, c.kind) << f.data.substr(0, 100);
      EXPECT_EQ(f.data.size(), c.size);
      if (c.kind == FrameKind::TooLarge) {
        EXPECT_EQ(f.data, refused);
        EXPECT_EQ(next(ws, 5s).kind, FrameKind::End);
        EXPECT_FALSE(send(ws, "after"));
        continue;
      }
      ASSERT_TRUE(send(ws, "after"));
      f = next(ws);
      EXPECT_EQ(f.kind, FrameKind::Text);
      EXPECT_EQ(f.data, "after");
    }
  }
}

// The command link's limit: a message of exactly that size arrives whole.
TEST_F(WebSocketTest, TheCommandLimitTakesMessagesOfItsSize) {
  WebSocketLimits limits;
  limits.max_message = kCommandMessageLimit;
  auto ws = open(ws_url(false, "/ws/big"), limits);
  ASSERT_TRUE(ws);
  for (std::size_t size : {kCommandMessageLimit, kCommandMessageLimit + 1}) {
    ASSERT_TRUE(send(ws, "big:" + std::to_string(size)));
    Frame f = next(ws, 60s);
    EXPECT_EQ(f.kind, size == kCommandMessageLimit ? FrameKind::Text : FrameKind::TooLarge);
    if (f.kind == FrameKind::Text) {
      EXPECT_EQ(f.data.size(), size);
    }
  }
}

// The reader stops once the frames waiting to be taken cost the read-ahead budget
// (payload + kFrameOverhead each), and goes on as they are taken: at the budget's edge,
// one byte under and one over.
TEST_F(WebSocketTest, ReadAheadIsBudgetedInBytes) {
  constexpr std::size_t kSize = 100, kCount = 40;
  constexpr std::size_t kCost = kSize + kFrameOverhead;
  struct Case {
    std::size_t budget;
    std::size_t held;  // frames read ahead once the reader has stopped
  } cases[] = {
      {5 * kCost - 1, 5}, {5 * kCost, 5}, {5 * kCost + 1, 6}, {1, 1},  // at least one frame always comes through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    auto ws = open(ws_url(false, "/ws/read-ahead"), WebSocketLimits{.read_ahead = c.budget});
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send(ws, "fill:" + std::to_string(kCount) + ":" + std::to_string(kSize)));
    EXPECT_TRUE(run_until([&] { return ws->queued_frames() >= c.held; })) << ws->queued_frames();
    run_until([] { return false; }, 300ms);  // room to overshoot, if the budget leaked
    EXPECT_EQ(ws->queued_frames(), c.held);
    for (std::size_t i = 0; i < kCount; ++i) {
      Frame f = next(ws);
      ASSERT_EQ(f.kind, FrameKind::Text);
      ASSERT_EQ(f.data, fmt::format("{:0{}d}", i, kSize));
    }
  }
}

// A peer that stops reading: once the kernel's buffers are full a write cannot finish;
// it fails with the time-out within bounded time and the connection is closed, so later
// sends and pings fail at once and the reader ends.
TEST_F(WebSocketTest, AWriteToAPeerThatStopsReadingTimesOut) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = open(ws_url(tls, "/ws/stall"), WebSocketLimits{.write = 500ms});
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send(ws, "stall"));
    const std::string block(256 * 1024, 'z');
    Status st;
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    // Loopback buffers hold some MB at most; 400 blocks are 100 MB.
    while (sent < 400 && (st = send(ws, block))) ++sent;
    ASSERT_FALSE(st) << "every write finished although the peer reads nothing";
    EXPECT_EQ(st.error(), kWriteTimedOut);
    EXPECT_GT(sent, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
    EXPECT_EQ(send(ws, "later").error(), kWriteTimedOut);
    auto ping = run_bounded(io_, ws->send_ping());
    ASSERT_TRUE(ping);
    EXPECT_FALSE(*ping);
    EXPECT_EQ(next(ws).kind, FrameKind::End);
  }
}

TEST_F(WebSocketTest, ConnectFailuresAreReadable) {
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {make_url("ws", fixture().plain, "/ws-denied"), "401"},
      {make_url("wss", fixture().tls, "/ws-denied"), "401"},
      {make_url("ws", testing::unused_port(), "/ws/x"), "refused"},
      {make_url("wss", fixture().tls_foreign, "/ws/x"), "certificate verify failed"},
      {make_url("wss", fixture().tls_name, "/ws/x"), "IP address mismatch"},
      {make_url("https", fixture().tls, "/ws/x"), "unsupported URL scheme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto ws = connect(c.url);
    ASSERT_FALSE(ws);
    EXPECT_NE(ws.error().find(c.reason), std::string::npos) << ws.error();
  }
}

// A peer whose kernel completes the TCP handshake but which never reads or answers: the
// opening is given up once the limit passes, both before TLS and before the upgrade answer.
TEST_F(WebSocketTest, SilentPeerIsGivenUpAfterTheOpenLimit) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);  // never accepted
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  for (const char* scheme : {"ws", "wss"}) {
    SCOPED_TRACE(scheme);
    auto out = run_bounded(io_, WebSocket::connect(make_url(scheme, port, "/ws/x"), {.open = 300ms}), 20s);
    ASSERT_TRUE(out) << "connect hung past its limit";
    ASSERT_FALSE(*out);
    EXPECT_NE(out->error().find("timeout"), std::string::npos) << out->error();
  }
  ::close(fd);
}

TEST_F(WebSocketTest, PeerEndingTheStreamEndsReadsAndSends) {
  struct Case {
    const char* command;
    std::vector<FrameKind> frames;  // what the reader reports, in order
  };
  const Case cases[] = {
      {"close-me", {FrameKind::Close, FrameKind::End, FrameKind::End}},
      {"drop", {FrameKind::Error, FrameKind::End, FrameKind::End}},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(tls ? "wss " : "ws ") + c.command);
      auto ws = open(ws_url(tls, "/ws/end"));
      ASSERT_TRUE(ws);
      ASSERT_TRUE(send(ws, "before"));
      EXPECT_EQ(next(ws).data, "before");
      ASSERT_TRUE(send(ws, c.command));
      for (auto kind : c.frames) {
        Frame f = next(ws);
        EXPECT_EQ(f.kind, kind) << f.data;
        if (kind == FrameKind::Close) {
          EXPECT_EQ(f.data, "bye");
        }
        if (kind == FrameKind::Error) {
          EXPECT_FALSE(f.data.empty());
        }
      }
      EXPECT_FALSE(send(ws, "after the end"));
      auto ping = run_bounded(io_, ws->send_ping());
      ASSERT_TRUE(ping);
      EXPECT_FALSE(*ping);
    }
  }
}

TEST_F(WebSocketTest, CloseEndsTheStreamAndIsIdempotent) {
  auto ws = open(ws_url(true, "/ws/close"));
  ASSERT_TRUE(ws);
  ws->close();
  ws->close();
  EXPECT_EQ(next(ws).kind, FrameKind::End);
  EXPECT_FALSE(send(ws, "after close"));
}

TEST_F(WebSocketTest, DroppingTheLastReferenceEndsTheReader) {
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    auto ws = open(ws_url(tls, "/ws/drop-ref"));
    ASSERT_TRUE(ws);
    ASSERT_TRUE(send(ws, "hello"));
    EXPECT_EQ(next(ws).data, "hello");
    // The reader is now waiting in a read. Dropping the handle must close the socket and
    // let that read and the reader finish, leaving the io_context without work.
    ws.reset();
    io_.restart();
    io_.run_for(10s);
    EXPECT_TRUE(io_.stopped()) << "something is still waiting on the dropped socket";
  }
}

// The pump holds one frame until it is taken, hands the frames over in order, and stops
// (letting go of the socket) when destroyed while it waits for a frame.
TEST_F(WebSocketTest, PumpHandsFramesOverOneAtATimeAndLetsGoOfTheSocket) {
  auto ws = open(ws_url(false, "/ws/pump"));
  ASSERT_TRUE(ws);
  auto delivered = std::make_shared<runtime::WaitList>();
  {
    FramePump pump(io_.get_executor(), ws, delivered);
    EXPECT_TRUE(pump.reads(ws));
    ASSERT_TRUE(send(ws, "burst:3"));
    ASSERT_TRUE(run_until([&] { return ws->queued_frames() == 2; }));  // b0 handed over, b1 b2 queued
    io_.restart();
    io_.run_for(100ms);
    EXPECT_EQ(delivered->epoch(), 1u) << "a second frame was handed over before the first was taken";
    for (const char* expected : {"b0", "b1", "b2"}) {
      std::optional<Frame> f;
      ASSERT_TRUE(run_until([&] { return (f = pump.take()).has_value(); })) << expected;
      EXPECT_EQ(f->kind, FrameKind::Text);
      EXPECT_EQ(f->data, expected);
    }
    EXPECT_FALSE(pump.take());
  }
  ws.reset();
  io_.restart();
  io_.run_for(10s);
  EXPECT_TRUE(io_.stopped()) << "the stopped pump still holds the socket";
}

// Many tasks on several threads share one socket: writes must not interleave and every
// frame must arrive once.
TEST(WebSocketThreads, ConcurrentWritersAndReader) {
  fixture();
  runtime::Runtime rt(2);
  auto connected = testing::start_on(rt.executor(), WebSocket::connect(make_url("wss", fixture().tls, "/ws/threads")));
  ASSERT_EQ(connected.wait_for(30s), std::future_status::ready);
  auto opened = connected.get();
  ASSERT_TRUE(opened && *opened) << (opened ? opened->error() : "exception");
  Socket ws = **opened;

  constexpr int kWriters = 8;
  constexpr int kPerWriter = 25;
  std::vector<std::future<std::optional<Status>>> writers;
  for (int w = 0; w < kWriters; ++w) {
    auto task = [](Socket ws, int w) -> Task<Status> {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string text = "w" + std::to_string(w) + "-" + std::to_string(i) + "-" + std::string(3000, 'p');
        if (auto st = co_await ws->send_text(text); !st) co_return st;
        if (i % 5 == 0)
          if (auto st = co_await ws->send_ping(); !st) co_return st;
      }
      co_return Status{};
    };
    writers.push_back(testing::start_on(rt.executor(), task(ws, w)));
  }

  auto reader = [](Socket ws) -> Task<std::multiset<std::string>> {
    std::multiset<std::string> texts;
    while (texts.size() < kWriters * kPerWriter) {
      Frame f = co_await ws->next_frame(10s);
      if (f.kind == FrameKind::Text) texts.insert(f.data);
      if (f.kind == FrameKind::None || f.kind == FrameKind::End || f.kind == FrameKind::Error) break;
    }
    co_return texts;
  };
  auto read = testing::start_on(rt.executor(), reader(ws));

  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(60s), std::future_status::ready);
    auto st = w.get();
    ASSERT_TRUE(st);
    EXPECT_TRUE(*st) << st->error();
  }
  ASSERT_EQ(read.wait_for(60s), std::future_status::ready);
  auto texts = read.get().value_or(std::multiset<std::string>{});
  std::multiset<std::string> expected;
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kPerWriter; ++i)
      expected.insert("w" + std::to_string(w) + "-" + std::to_string(i) + "-" + std::string(3000, 'p'));
  EXPECT_TRUE(texts == expected) << "got " << texts.size() << " of " << expected.size();
  ws.reset();
}

}  // namespace
}  // namespace quillon::net
