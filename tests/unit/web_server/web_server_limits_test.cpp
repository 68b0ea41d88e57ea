// The web server's bounds, each at its edge: connections served at once, absolute
// header and body deadlines, route deadlines and engine calls in progress, and over
// HTTP/2 the stream limit, reset streams, rapid resets, PINGs and a peer that never
// reads. Raw sockets and hand-made HTTP/2 frames, so each case shows exactly one fault.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <future>
#include <thread>

#include "web_server_support.hpp"

using namespace quillon;
using namespace web_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
using Labels = std::map<std::string, std::string>;

// ---- hand-made HTTP/2

constexpr std::uint8_t kData = 0, kHeaders = 1, kRstStream = 3, kSettings = 4, kPing = 6, kGoaway = 7,
                       kWindowUpdate = 8;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const auto n = payload.size();
  std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                static_cast<char>(flags)};
  return f + be32(stream) + std::string(payload);
}

// GET `path` over http: :method GET, :scheme http (static table), :authority and :path
// as literals.
std::string get(std::uint32_t stream, std::string_view path, bool end_stream = true) {
  std::string block = "\x82\x86\x01\x01x";
  block += '\x04';  // literal without indexing, name :path
  block += static_cast<char>(path.size());
  block += path;
  return frame(kHeaders, kEndHeaders | (end_stream ? kEndStream : 0), stream, block);
}

std::string rst(std::uint32_t stream) { return frame(kRstStream, 0, stream, be32(8 /* CANCEL */)); }

std::string setting(std::uint16_t id, std::uint32_t value) {
  return std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
}

// HPACK integer with an n-bit prefix; `flags` fills the bits above it.
std::string hpack_int(std::uint8_t flags, int prefix_bits, std::size_t value) {
  const std::size_t max = (1u << prefix_bits) - 1;
  if (value < max) return std::string(1, static_cast<char>(flags | value));
  std::string out(1, static_cast<char>(flags | max));
  for (value -= max; value >= 128; value /= 128) out += static_cast<char>(value % 128 + 128);
  return out + static_cast<char>(value);
}

std::string hpack_string(std::string_view s) { return hpack_int(0, 7, s.size()) + std::string(s); }

// A request's header block up to its :path (GET http, :authority "x"), :path `path`; with
// `add_to_table` it is stored in the dynamic table (index 62 while it is the newest).
std::string request_block(std::string_view path, bool add_to_table = false) {
  return std::string("\x82\x86\x01\x01x") + hpack_int(add_to_table ? 0x40 : 0x00, add_to_table ? 6 : 4, 4) +
         hpack_string(path);
}

constexpr char kNewestEntry = '\xbe';  // indexed field 62: the dynamic table's newest entry

std::string headers(std::uint32_t stream, std::string_view block, std::uint8_t flags) {
  return frame(kHeaders, flags, stream, block);
}

std::string preface(std::string_view settings = {}) {
  return std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + frame(kSettings, 0, 0, settings);
}

struct Frame {
  std::uint8_t type;
  std::uint8_t flags;
  std::uint32_t stream;
  std::string payload;
};

std::uint32_t read32(std::string_view p, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Complete frames at the start of `bytes`.
std::vector<Frame> frames_in(std::string_view bytes) {
  std::vector<Frame> out;
  while (bytes.size() >= 9) {
    const auto u = [&](std::size_t i) { return static_cast<std::size_t>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t n = u(0) << 16 | u(1) << 8 | u(2);
    if (bytes.size() < 9 + n) break;
    out.push_back({static_cast<std::uint8_t>(u(3)), static_cast<std::uint8_t>(u(4)), read32(bytes, 5) & 0x7fffffffu,
                   std::string(bytes.substr(9, n))});
    bytes.remove_prefix(9 + n);
  }
  return out;
}

std::optional<Frame> find(const std::vector<Frame>& frames, std::uint8_t type,
                          std::optional<std::uint32_t> stream = {}) {
  for (const auto& f : frames)
    if (f.type == type && (!stream || f.stream == *stream)) return f;
  return std::nullopt;
}

// Reads what arrives within `limit` (or until the peer closes) and splits it into frames.
std::vector<Frame> read_frames(RawClient& c, std::chrono::milliseconds limit,
                               const std::function<bool(const std::vector<Frame>&)>& until = {}) {
  auto bytes = c.receive(limit, [&](const std::string& s) { return until && until(frames_in(s)); });
  return frames_in(bytes);
}

// Holds the connection-mode lock, as a stuck task would, until released.
class ModeLockHolder {
 public:
  explicit ModeLockHolder(TestServer& s) {
    auto locked = std::make_shared<std::promise<void>>();
    auto locked_f = locked->get_future();
    auto release = release_.get_future().share();
    runtime::spawn(
        asio::make_strand(s.rt().executor()),
        [](parts::cc::ModeCell m, std::shared_ptr<std::promise<void>> p, std::shared_future<void> r) -> Task<void> {
          auto ref = co_await m->lock();
          p->set_value();
          while (r.wait_for(0s) != std::future_status::ready) {
            asio::steady_timer t(co_await asio::this_coro::executor, 10ms);
            co_await t.async_wait(asio::use_awaitable);
          }
        }(s.mode(), locked, release));
    if (locked_f.wait_for(5s) != std::future_status::ready) throw std::runtime_error("mode lock not taken");
  }
  ~ModeLockHolder() { release(); }
  void release() {
    if (!released_) release_.set_value();
    released_ = true;
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

// True when the connection ends (EOF or reset) before `max_bytes` more arrive: a server
// that gave up on the connection sends at most what its socket buffers held.
bool ends_within(RawClient& c, std::size_t max_bytes, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t total = 0;
  char buf[65536];
  while (total < max_bytes && Clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n > 0) total += static_cast<std::size_t>(n);
  }
  return false;
}

void trickle(RawClient& c, std::string_view bytes, std::chrono::milliseconds total) {
  const auto gap = total / static_cast<int>(bytes.size());
  for (char ch : bytes) {
    if (!c.send(std::string_view(&ch, 1))) return;
    std::this_thread::sleep_for(gap);
  }
}

}  // namespace

TEST(WebServerLimits, ConnectionsServedFollowDescriptorsAndMemory) {
  constexpr std::uint64_t MiB = 1u << 20, GiB = 1u << 30;
  struct Case {
    std::uint64_t nofile;
    std::uint64_t memory;
    std::size_t connections;
  } cases[] = {
      // The descriptor table decides.
      {0, 4 * GiB, 4},
      {64, 4 * GiB, 4},
      {200, 4 * GiB, 72},
      {256, 4 * GiB, 128},
      {257, 4 * GiB, 128},
      {1000, 4 * GiB, 500},
      // Never more than 512, however many descriptors.
      {1152, 4 * GiB, 512},
      {8192, 4 * GiB, 512},
      {UINT64_MAX, UINT64_MAX, 512},
      // A sixteenth of the RAM at 128 KiB a connection.
      {65536, 1 * GiB, 512},
      {65536, 512 * MiB, 256},
      {65536, 256 * MiB, 128},
      {65536, 64 * MiB, 32},
      {65536, 4 * MiB, 4},
  };
  for (const auto& c : cases)
    EXPECT_EQ(web_server::max_connections_for(c.nofile, c.memory), c.connections) << c.nofile << " " << c.memory;
  rlimit rl{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &rl), 0);
  const auto memory = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE);
  EXPECT_EQ(web_server::max_connections_for_process(),
            web_server::max_connections_for(rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : rl.rlim_cur, memory));
}

// At the cap a new client waits (unanswered, not refused) until a served one leaves.
TEST(WebServerLimits, ConnectionCap) {
  TestServer::Setup setup;
  setup.limits.max_connections = 4;
  TestServer s(setup);
  std::vector<std::unique_ptr<RawClient>> held;
  const std::string request = "GET /state HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(held.back()->send(request));
    ASSERT_EQ(status_of(held.back()->receive_response()), 200u) << i;
  }
  // One under the cap: the fourth is served at once and then held too.
  held.push_back(std::make_unique<RawClient>(s.port()));
  ASSERT_TRUE(held.back()->send(request));
  EXPECT_EQ(status_of(held.back()->receive_response(2s)), 200u);

  // Over it: the fifth waits in the backlog.
  RawClient waiting(s.port());
  ASSERT_TRUE(waiting.send(request));
  EXPECT_EQ(waiting.receive_response(700ms), "");
  held.front().reset();  // one leaves
  EXPECT_EQ(status_of(waiting.receive_response(3s)), 200u);
}

// Near the cap each newcomer ends the connection idle longest; connections in the middle
// of a request are never chosen.
TEST(WebServerLimits, IdleConnectionsMakeRoomForNewcomers) {
  TestServer::Setup setup;
  setup.limits.max_connections = 8;  // crowded above 7
  setup.limits.route_timeout = 20s;
  TestServer s(setup);
  s.docker().list_delay = 4s;
  std::vector<std::unique_ptr<RawClient>> busy;
  for (int i = 0; i < 4; ++i) {
    busy.push_back(std::make_unique<RawClient>(s.port()));
    ASSERT_TRUE(busy.back()->send("GET /apps HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(s.port()));
    std::this_thread::sleep_for(50ms);  // a clear order of idleness
  }
  // Eight served, four of them idle. Three newcomers are served at once.
  for (int i = 0; i < 3; ++i) {
    RawClient newcomer(s.port());
    ASSERT_TRUE(newcomer.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(newcomer.receive_response(2s)), 200u) << i;
  }
  // The longest idle went first; every busy one is still there.
  EXPECT_TRUE(idle[0]->closed_by_peer(1s));
  EXPECT_TRUE(idle[1]->closed_by_peer(1s));
  for (auto& b : busy) EXPECT_EQ(status_of(b->receive_response(6s)), 200u);
}

// Bytes trickling in do not move the header deadline; a request sent in time is answered.
TEST(WebServerLimits, HeaderDeadlineIsAbsolute) {
  TestServer::Setup setup;
  setup.limits.request_timeout = 800ms;
  TestServer s(setup);
  struct Case {
    const char* what;
    std::string request;
    std::chrono::milliseconds spread;
    bool answered;
  } cases[] = {
      {"in time", "GET /state HTTP/1.1\r\nHost: x\r\n\r\n", 300ms, true},
      {"trickled past the deadline", "GET /state HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaa\r\n\r\n", 3000ms, false},
      // Starts like the HTTP/2 preface, so the first bytes go through the protocol sniffing.
      {"preface-like, past the deadline", "PRI * HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaa\r\n\r\n", 3000ms,
       false},
  };
  for (const auto& c : cases) {
    RawClient raw(s.port());
    const auto start = Clock::now();
    std::thread writer([&] { trickle(raw, c.request, c.spread); });
    if (c.answered) {
      EXPECT_NE(status_of(raw.receive_response(3s)), 0u) << c.what;
    } else {
      EXPECT_TRUE(raw.closed_by_peer(5s)) << c.what;
      EXPECT_LT(Clock::now() - start, 2500ms) << c.what << ": closed only when the trickle ended";
    }
    ::shutdown(raw.fd(), SHUT_RDWR);
    writer.join();
  }
}

TEST(WebServerLimits, BodyDeadlineIsAbsolute) {
  TestServer::Setup setup;
  setup.limits.body_timeout = 800ms;
  TestServer s(setup);
  struct Case {
    const char* what;
    std::chrono::milliseconds spread;
    bool answered;
  } cases[] = {{"in time", 300ms, true}, {"trickled past the deadline", 3000ms, false}};
  const std::string body(30, 'b');
  for (const auto& c : cases) {
    RawClient raw(s.port());
    ASSERT_TRUE(raw.send("POST /state HTTP/1.1\r\nHost: x\r\nContent-Length: 30\r\n\r\n"));
    const auto start = Clock::now();
    std::thread writer([&] { trickle(raw, body, c.spread); });
    if (c.answered) {
      EXPECT_EQ(status_of(raw.receive_response(3s)), 200u) << c.what;
    } else {
      EXPECT_TRUE(raw.closed_by_peer(5s)) << c.what;
      EXPECT_LT(Clock::now() - start, 2500ms) << c.what;
    }
    ::shutdown(raw.fd(), SHUT_RDWR);
    writer.join();
  }
}

// A slow engine is waited for up to the route deadline; a hung one fails the request as
// any engine failure does: 500 "Failed to fetch app info" and one error line.
TEST(WebServerLimits, RouteDeadline) {
  TestServer::Setup setup;
  setup.limits.route_timeout = 600ms;
  TestServer s(setup);
  struct Case {
    std::chrono::milliseconds engine;
    unsigned status;
  } cases[] = {{200ms, 200}, {3000ms, 500}};
  for (const char* proto : {"--http1.1", "--http2-prior-knowledge"}) {
    for (const auto& c : cases) {
      LogCapture logs;
      s.docker().list_delay = c.engine;
      const auto start = Clock::now();
      auto r = curl(s.url("/apps"), {proto});
      EXPECT_EQ(r.status, c.status) << proto << " " << c.engine.count();
      EXPECT_LT(Clock::now() - start, 2500ms) << proto;
      const auto failures = logs.messages_starting("ERROR", "Failed to list containers: ");
      EXPECT_EQ(failures.size(), c.status == 500 ? 1u : 0u) << proto;
      if (c.status == 500) {
        EXPECT_EQ(r.body, "Failed to fetch app info") << proto;
      }
      std::this_thread::sleep_for(c.engine);  // let the engine call end before the next case
    }
  }
  // "/state" does not wait for the mode cell's lock: it answers while a step holds it.
  ModeLockHolder stuck(s);
  const auto start = Clock::now();
  EXPECT_EQ(curl(s.url("/state"), {}, 5).status, 200u);
  EXPECT_LT(Clock::now() - start, 3s);
  stuck.release();
}

// "/apps" requests that come while a listing is under way share it: one listing at a time
// however many ask, every one answered once the engine answers, other routes served
// meanwhile. With a hung engine every request fails at its route deadline, each with one
// line: the one that started the listing blames the engine, the others the listing.
TEST(WebServerLimits, ConcurrentAppsRequestsShareOneListing) {
  // `count` "/apps" requests at once, over HTTP/1.1 and HTTP/2 in turn.
  auto ask_apps = [](TestServer& server, int count) {
    std::vector<std::future<CurlResult>> out;
    for (int i = 0; i < count; ++i)
      out.push_back(std::async(std::launch::async, [&server, i] {
        return curl(server.url("/apps"), {i % 2 ? "--http2-prior-knowledge" : "--http1.1"}, 25);
      }));
    return out;
  };
  struct Case {
    std::chrono::milliseconds engine, deadline;
    unsigned status;  // of every request
    const char* body;
  } cases[] = {
      {1500ms, 20s, 200, R"({"apps":{"deviceName":"Test Bench","list":[]}})"},
      {20000ms, 1000ms, 500, "Failed to fetch app info"},  // a hung engine
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TestServer::Setup setup;
    setup.limits.route_timeout = c.deadline;
    TestServer s(setup);
    s.docker().list_delay = c.engine;
    LogCapture logs;
    auto requests = ask_apps(s, 8);
    EXPECT_EQ(curl(s.url("/state")).status, 200u);
    for (auto& f : requests) {
      auto r = f.get();
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(s.docker().most_lists_at_once, 1);
    if (c.status == 500) {
      const auto engine =
          logs.messages_starting("ERROR", "Failed to list containers: the Docker Engine did not answer");
      const auto joined = logs.messages_starting("ERROR", "Failed to list containers: the listing another request");
      EXPECT_EQ(s.docker().list_calls, 1);
      EXPECT_EQ(engine.size(), 1u);
      EXPECT_EQ(joined.size(), 7u);
      EXPECT_EQ(logs.messages_starting("ERROR", "Failed to list containers: ").size(), 8u);
    }
  }
}

// While the "/apps" answers held (here: one a client does not read) exceed the budget,
// requests get the newest answer held instead of a new listing; once it is let go, the
// next request lists again.
TEST(WebServerLimits, AppsAnswersHeldOverTheBudgetAreReused) {
  TestServer::Setup setup;
  setup.limits.apps_answer_bytes = 16 << 20;  // more than the socket buffers take
  TestServer s(setup);
  const std::string icon(setup.limits.apps_answer_bytes + 1024, 'i');
  s.docker().containers = std::vector<docker::ContainerSummary>{container(
      "big", Labels{{"cvn.app.appUrl", "http://big/"}, {"cvn.app.isVisible", "true"}, {"cvn.app.appIcon", icon}})};
  auto slow = std::make_unique<RawClient>(s.port());
  ASSERT_TRUE(slow->send("GET /apps HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Its answer is being written (far more than the socket buffers take).
  const auto first = slow->receive(5s, [](const std::string& got) { return got.size() > 1024; });
  ASSERT_GT(first.size(), 1024u);
  EXPECT_EQ(s.docker().list_calls, 1);

  // (The container list stays as it is: the fake engine's answer is not guarded for
  // changes while the server runs.)
  const std::string big = R"({"apps":{"deviceName":"Test Bench","list":[{"appIcon":")" + icon +
                          R"(","appUrl":"http://big/","isVisible":true,"name":"Unnamed"}]}})";
  auto reused = curl(s.url("/apps"), {"--http2-prior-knowledge"}, 20);
  EXPECT_EQ(reused.status, 200u);
  EXPECT_TRUE(reused.body == big);
  EXPECT_EQ(s.docker().list_calls, 1) << "the answer held, not a new listing";

  slow.reset();  // the answer is let go once the server sees the connection gone
  for (int i = 0; i < 100 && s.docker().list_calls < 2; ++i) {
    EXPECT_TRUE(curl(s.url("/apps"), {}, 20).body == big);
    if (s.docker().list_calls < 2) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(s.docker().list_calls, 2);
}

// Over HTTP/2, a connection's "/apps" streams beyond the limit are refused; the others are
// answered, and other routes are not counted.
TEST(WebServerLimits, Http2AppsStreamsPerConnection) {
  TestServer s;
  s.docker().list_delay = 1000ms;
  RawClient raw(s.port());
  std::string out = preface();
  for (std::uint32_t i = 0; i < 6; ++i) out += get(1 + 2 * i, "/apps");
  out += get(13, "/state");
  ASSERT_TRUE(raw.send(out));
  auto frames = read_frames(raw, 10s, [](const auto& f) {
    int ended = 0;
    for (const auto& x : f) ended += x.type == kData && (x.flags & kEndStream);
    return ended >= 5;  // four answers and /state
  });
  for (std::uint32_t id : {1u, 3u, 5u, 7u, 13u}) EXPECT_TRUE(find(frames, kHeaders, id).has_value()) << id;
  for (std::uint32_t id : {9u, 11u}) {
    auto refused = find(frames, kRstStream, id);
    ASSERT_TRUE(refused.has_value()) << id;
    EXPECT_EQ(read32(refused->payload, 0), 7u) << "REFUSED_STREAM";
  }
  EXPECT_EQ(s.docker().list_calls, 1);
}

TEST(WebServerLimits, Http2AdvertisesAndEnforcesTheStreamLimit) {
  TestServer s;
  struct Case {
    std::uint32_t streams;
    bool refused_last;
  } cases[] = {{100, false}, {101, true}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    std::string out = preface();
    // Streams left open (no END_STREAM): each counts until the connection ends.
    for (std::uint32_t i = 0; i < c.streams; ++i) out += get(1 + 2 * i, "/state", false);
    ASSERT_TRUE(raw.send(out));
    const std::uint32_t last = 1 + 2 * (c.streams - 1);
    auto frames = read_frames(raw, 1500ms, [&](const auto& f) { return find(f, kRstStream, last).has_value(); });
    auto settings = find(frames, kSettings, 0);
    ASSERT_TRUE(settings) << c.streams;
    std::optional<std::uint32_t> advertised;
    for (std::size_t at = 0; at + 6 <= settings->payload.size(); at += 6)
      if (settings->payload[at] == 0 && settings->payload[at + 1] == 3) advertised = read32(settings->payload, at + 2);
    EXPECT_EQ(advertised, 100u);
    auto refused = find(frames, kRstStream, last);
    EXPECT_EQ(refused.has_value(), c.refused_last) << c.streams;
    if (refused) {
      EXPECT_EQ(read32(refused->payload, 0), 7u) << "REFUSED_STREAM";
    }
  }
}

// A client resetting streams within its allowance keeps its connection; one that
// resets faster gets GOAWAY (ENHANCE_YOUR_CALM) and is closed.
TEST(WebServerLimits, Http2RapidReset) {
  TestServer::Setup setup;
  setup.limits.h2_reset_burst = 50;
  setup.limits.h2_resets_per_second = 10;
  TestServer s(setup);
  s.docker().list_delay = 200ms;
  struct Case {
    std::uint32_t resets;
    bool goaway;
  } cases[] = {{45, false}, {300, true}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    std::string out = preface();
    for (std::uint32_t i = 0; i < c.resets; ++i) out += get(1 + 2 * i, i % 2 ? "/apps" : "/state") + rst(1 + 2 * i);
    // The probe goes in the same write: a server that has already answered a flood with
    // GOAWAY and closed would refuse a later write of it.
    const std::uint32_t probe = 1 + 2 * c.resets;
    out += get(probe, "/state");
    ASSERT_TRUE(raw.send(out));
    auto frames = read_frames(
        raw, 3s, [&](const auto& f) { return find(f, kGoaway).has_value() || find(f, kHeaders, probe).has_value(); });
    auto goaway = find(frames, kGoaway);
    EXPECT_EQ(goaway.has_value(), c.goaway) << c.resets;
    if (goaway) {
      EXPECT_EQ(read32(goaway->payload, 4), 0xbu) << "ENHANCE_YOUR_CALM";
      // (the connection closes after it)
      EXPECT_TRUE(raw.closed_by_peer(3s));
    } else {
      EXPECT_TRUE(find(frames, kHeaders, probe).has_value()) << "the probe was answered";
    }
  }
  EXPECT_EQ(curl(s.url("/state"), {"--http2-prior-knowledge"}).status, 200u);
}

// The connection's idle deadline is held off only while a request is being answered:
// once a waiting request's stream is reset, its work ends and the idle deadline counts.
TEST(WebServerLimits, Http2ResetStreamCancelsItsWork) {
  TestServer::Setup setup;
  setup.limits.h2_idle_timeout = 400ms;
  setup.limits.route_timeout = 20s;
  TestServer s(setup);
  s.docker().list_delay = 20s;  // the engine hangs
  struct Case {
    bool reset;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    ASSERT_TRUE(raw.send(preface() + get(1, "/apps") + (c.reset ? rst(1) : "")));
    EXPECT_EQ(raw.closed_by_peer(2s), c.reset) << (c.reset ? "reset" : "waiting");
  }
}

// PINGs (or any frames that start no request) do not hold an idle connection open;
// requests do.
TEST(WebServerLimits, Http2IdleDeadlineIgnoresPings) {
  TestServer::Setup setup;
  setup.limits.h2_idle_timeout = 500ms;
  TestServer s(setup);
  struct Case {
    const char* what;
    bool requests;
  } cases[] = {{"requests every 100 ms", true}, {"pings every 50 ms", false}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    ASSERT_TRUE(raw.send(preface()));
    const auto start = Clock::now();
    std::uint32_t stream = 1;
    bool closed = false;
    while (Clock::now() - start < 1500ms && !closed) {
      const auto ok = raw.send(c.requests ? get(stream, "/state") : frame(kPing, 0, 0, "12345678"));
      stream += 2;
      std::this_thread::sleep_for(c.requests ? 100ms : 50ms);
      closed = !ok;
    }
    // Never read until now: the pings' answers were left unread as well.
    const bool closed_by_peer = closed || raw.closed_by_peer(c.requests ? 200ms : 1500ms);
    EXPECT_EQ(closed_by_peer, !c.requests) << c.what;
  }
}

// A client that asks for a lot and never reads is dropped after the write deadline.
TEST(WebServerLimits, PeersThatNeverReadAreDropped) {
  TestServer::Setup setup;
  setup.limits.write_timeout = 500ms;
  TestServer s(setup);
  const std::string asset = "/assets/bg-7a158861.png";  // the largest file
  {
    RawClient raw(s.port());
    int small = 64 * 1024;  // small, yet large enough to read the rest at speed afterwards
    ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Flow-control windows wide open, 100 streams of the largest file.
    std::string out = preface(setting(4, 0x7fffffff)) + frame(kWindowUpdate, 0, 0, be32(0x7fffffff - 65535));
    for (std::uint32_t i = 0; i < 100; ++i) out += get(1 + 2 * i, asset);
    ASSERT_TRUE(raw.send(out));
    std::this_thread::sleep_for(2s);  // past the write deadline
    EXPECT_TRUE(ends_within(raw, 12 << 20, 5s)) << "HTTP/2: 40 MB asked for";
  }
  {
    RawClient raw(s.port());
    int small = 4096;
    ::setsockopt(raw.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string out;
    for (int i = 0; i < 200; ++i) out += "GET " + asset + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(raw.send(out));
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(ends_within(raw, 12 << 20, 5s)) << "HTTP/1.1: 80 MB asked for";
  }
  EXPECT_EQ(curl(s.url("/state")).status, 200u);
}

// The header list of one HTTP/2 request is at most 16 KiB (advertised): over it, however
// cheaply HPACK let it be sent, the stream is reset and the connection goes on. HTTP/1.1
// is covered by WebServerHttp.LongPaths.
TEST(WebServerLimits, Http2HeaderListLimit) {
  TestServer s;
  struct Case {
    int copies;  // of one 3 000-byte field, through one HPACK entry
    bool reset;
  } cases[] = {{5, false}, {6, true}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    std::string block = request_block("/state") + "\x40" + hpack_string("x-big") + hpack_string(std::string(3000, 'v'));
    for (int i = 1; i < c.copies; ++i) block += kNewestEntry;
    ASSERT_TRUE(raw.send(preface() + headers(1, block, kEndHeaders | kEndStream) + get(3, "/state")));
    auto frames = read_frames(raw, 3s, [](const auto& f) { return find(f, kHeaders, 3).has_value(); });
    auto settings = find(frames, kSettings, 0);
    ASSERT_TRUE(settings);
    std::optional<std::uint32_t> advertised;
    for (std::size_t at = 0; at + 6 <= settings->payload.size(); at += 6)
      if (settings->payload[at] == 0 && settings->payload[at + 1] == 6) advertised = read32(settings->payload, at + 2);
    EXPECT_EQ(advertised, 16384u) << "SETTINGS_MAX_HEADER_LIST_SIZE";
    auto reset = find(frames, kRstStream, 1);
    EXPECT_EQ(reset.has_value(), c.reset) << c.copies;
    if (reset) {
      EXPECT_EQ(read32(reset->payload, 0), 0xbu) << "ENHANCE_YOUR_CALM";
    }
    EXPECT_EQ(find(frames, kHeaders, 1).has_value(), !c.reset) << c.copies;
    EXPECT_TRUE(find(frames, kHeaders, 3).has_value()) << "the next stream is answered";
  }
}

// Streams with a long path sent once into the HPACK table and then named by one byte
// each: the connection keeps at most 32 KiB of request bytes for its open streams, and
// refuses the streams beyond that; a short request still fits and is answered.
TEST(WebServerLimits, Http2RequestBytesPerConnection) {
  TestServer s;
  const std::string path = "/" + std::string(3899, 'p');  // 3 900 bytes
  RawClient raw(s.port());
  std::string out = preface() + headers(1, request_block(path, true), kEndHeaders);  // half-open
  for (std::uint32_t id = 3; id < 40; id += 2)
    out += headers(id, std::string("\x82\x86\x01\x01x") + kNewestEntry, kEndHeaders);
  out += get(41, "/state");
  ASSERT_TRUE(raw.send(out));
  auto frames = read_frames(raw, 3s, [](const auto& f) { return find(f, kHeaders, 41).has_value(); });
  std::vector<std::uint32_t> refused;
  for (const auto& f : frames) {
    if (f.type != kRstStream) continue;
    EXPECT_EQ(read32(f.payload, 0), 7u) << "REFUSED_STREAM for " << f.stream;
    refused.push_back(f.stream);
  }
  // 8 streams of 3 903 bytes (path and method) fit in 32 KiB; the 12 after them do not.
  std::vector<std::uint32_t> expected;
  for (std::uint32_t id = 17; id < 40; id += 2) expected.push_back(id);
  EXPECT_EQ(refused, expected);
  EXPECT_TRUE(find(frames, kHeaders, 41).has_value());
}

// A stream must have its whole request within the header deadline (then the body
// deadline): a half-open stream is reset and the connection goes on; a header block
// left unfinished ends the connection, since nothing else can come before its end.
TEST(WebServerLimits, Http2RequestDeadline) {
  TestServer::Setup setup;
  setup.limits.request_timeout = 500ms;
  setup.limits.body_timeout = 500ms;
  TestServer s(setup);
  struct Case {
    const char* what;
    std::uint8_t flags;  // of the HEADERS frame
    bool closes;
  } cases[] = {{"body never sent", kEndHeaders, false}, {"header block never ended", 0, true}};
  for (const auto& c : cases) {
    RawClient raw(s.port());
    const auto start = Clock::now();
    ASSERT_TRUE(raw.send(preface() + headers(1, request_block("/state"), c.flags)));
    if (c.closes) {
      EXPECT_TRUE(raw.closed_by_peer(3s)) << c.what;
      EXPECT_LT(Clock::now() - start, 2500ms) << c.what;
      continue;
    }
    auto frames = read_frames(raw, 3s, [](const auto& f) { return find(f, kRstStream, 1).has_value(); });
    auto reset = find(frames, kRstStream, 1);
    ASSERT_TRUE(reset) << c.what;
    EXPECT_EQ(read32(reset->payload, 0), 8u) << "CANCEL";
    EXPECT_LT(Clock::now() - start, 2500ms) << c.what;
    ASSERT_TRUE(raw.send(get(3, "/state")));
    frames = read_frames(raw, 3s, [](const auto& f) { return find(f, kHeaders, 3).has_value(); });
    EXPECT_TRUE(find(frames, kHeaders, 3).has_value()) << c.what << ": the connection goes on";
  }
}

// Requests for missing paths: each line carries at most 200 bytes of the path, at most a
// few lines are written a second, and one line then counts those left out.
TEST(WebServerLimits, NotFoundLinesAreCutAndFew) {
  TestServer s;
  LogCapture logs;
  const std::string path = std::string(5000, 'q');
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += "GET /" + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  RawClient raw(s.port());
  ASSERT_TRUE(raw.send(pipelined));
  for (int i = 0; i < 40; ++i) ASSERT_EQ(status_of(raw.receive_response()), 404u) << i;
  const std::string line = "File not found: " + std::string(200, 'q') + "... (5000 bytes)";
  auto wait_lines = [&](std::size_t n) {
    const auto deadline = Clock::now() + 5s;
    while (logs.messages_starting("ERROR", "File not found").size() < n && Clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    return logs.messages_starting("ERROR", "File not found");
  };
  std::vector<std::string> expected(5, line);
  expected.push_back("File not found lines left out: 35");
  EXPECT_EQ(wait_lines(6), expected);
  // A later request, in a new second, is logged again; a UTF-8 sequence is never split.
  std::this_thread::sleep_for(1100ms);
  const std::string accented = std::string(199, 'a') + "\xC3\xA9" + std::string(50, 'z');
  RawClient later(s.port());
  ASSERT_TRUE(later.send("GET /" + accented + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(status_of(later.receive_response()), 404u);
  expected.push_back("File not found: " + std::string(199, 'a') + "... (251 bytes)");
  EXPECT_EQ(wait_lines(7), expected);
}
