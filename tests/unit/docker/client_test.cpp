// Docker client behaviour that needs no engine: configuration, header encoding,
// error texts, transport failures (no engine, an engine that never answers), and the
// limits on what a misbehaving engine can make the client hold (a scripted engine).
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include "docker/client.hpp"
#include "docker/world.hpp"

using namespace quillon;
using namespace quillon::docker;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// Sets a variable, or removes it when given no value, for the lifetime of the object, and puts the
// former state back on destruction. The environment belongs to the whole process, so no other
// thread may read or change it while one of these is being built or destroyed.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string at once, because the pointer from getenv may be
    // invalidated by the setenv or unsetenv that follows.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Kept as a bare pointer and used again in the destructor, so the name must outlive the object;
  // a string literal does.
  const char* name_;
  // Empty means the variable did not exist before, which is different from a variable set to "":
  // the first is unset again, the second is set back to "".
  std::optional<std::string> old_;
};

TEST(RegistryAuth, UrlSafeBase64OfTheCredentialsJson) {
  struct Case {
    RegistryAuth auth;
    std::string header;
  };
  // Expected values: the compact JSON {"username","password","serveraddress"} in
  // URL-safe Base64 with padding (standard Base64 would have "/", "+" here).
  const std::vector<Case> cases = {
      {{"corvane", "p?>~x/+= \"q\\", "127.0.0.1:5000/"},
       "eyJ1c2VybmFtZSI6ImNvcnZhbmUiLCJwYXNzd29yZCI6InA_"
       "Pn54Lys9IFwicVxcIiwic2VydmVyYWRkcmVzcyI6IjEyNy4wLjAuMTo1MDAwLyJ9"},
      {{"u", ">>>", "r/"}, "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6Ij4-PiIsInNlcnZlcmFkZHJlc3MiOiJyLyJ9"},
      {{"\xc3\xbc", "", ""}, "eyJ1c2VybmFtZSI6IsO8IiwicGFzc3dvcmQiOiIiLCJzZXJ2ZXJhZGRyZXNzIjoiIn0="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_registry_auth(c.auth), c.header) << c.auth.username;
}

// One error type has three forms. A non-zero status is an answer from the engine; status 0 with
// the stream flag set is an error reported inside a stream; status 0 without it is the client's
// own. The third case shows that display leaves quotes and line breaks as they are, while debug
// escapes them.
TEST(DockerErrorText, DisplayAndDebugForms) {
  struct Case {
    DockerError error;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {{404, "No such container: x", false},
       "Docker responded with status code 404: No such container: x",
       "DockerResponseServerError { status_code: 404, message: \"No such container: x\" }"},
      {{0, "unknown blob", true}, "Docker stream error: unknown blob", "DockerStreamError { error: \"unknown blob\" }"},
      {{0, "say \"hi\"\n\\", false}, "say \"hi\"\n\\", "DockerClientError { message: \"say \\\"hi\\\"\\n\\\\\" }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ClientFromEnv, AcceptsOnlyUnixSocketAddresses) {
  struct Case {
    std::optional<std::string> docker_host;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true},
      {"", true},
      {"unix:///tmp/some/docker.sock", true},
      {"unix://", false},
      {"tcp://127.0.0.1:2375", false},
      {"/var/run/docker.sock", false},
      {"ssh://user@host", false},
  };
  for (const auto& c : cases) {
    // Declared inside the loop so that it stays in force while from_env reads the variable and is
    // undone before the next case starts.
    ScopedEnv env("DOCKER_HOST", c.docker_host);
    auto client = Client::from_env();
    EXPECT_EQ(client.has_value(), c.accepted) << c.docker_host.value_or("(unset)");
    if (!client) {
      EXPECT_THAT(client.error(), HasSubstr("DOCKER_HOST"));
    }
  }
}

TEST(ClientFromEnv, UsesTheSocketItNames) {
  // The process id keeps test processes running side by side from using each other's paths.
  const std::string path = "/tmp/cvn-ut-absent-" + std::to_string(getpid()) + ".sock";
  ScopedEnv env("DOCKER_HOST", "unix://" + path);
  auto client = Client::from_env();
  ASSERT_TRUE(client);
  asio::io_context io;
  auto r = corvane_test::run(io, (*client)->list_containers(true));
  ASSERT_FALSE(r);
  // Status 0 marks a failure without any HTTP answer, so the socket path in the message is what
  // tells which address was tried.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_THAT(r.error().message, HasSubstr(path));
}

// Every request fails as a transport error, without throwing, when nothing listens.
TEST(EngineDown, EveryRequestFailsWithATransportError) {
  const std::string file = "/tmp/cvn-ut-not-a-socket-" + std::to_string(getpid());
  corvane_test::shell("touch " + file);
  const std::string secret = "pw-that-must-not-show";
  // Three different ways for a connection to fail: a path that does not exist, a regular file that
  // is no socket, and a 200-character path, which does not fit the 108 bytes Linux gives a Unix
  // socket address.
  for (const std::string& path : {std::string("/nonexistent-dir/docker.sock"), file, std::string(200, 'a')}) {
    auto client = Client::at_socket(path);
    asio::io_context io;
    std::vector<DockerError> errors;
    // Generic because the requests return different result types; it reduces each to its error, so
    // that the loop below can check them alike. An unexpected success is reported here and the
    // remaining requests still run.
    auto keep = [&](auto r) {
      if (r)
        ADD_FAILURE() << "succeeded without an engine at " << path;
      else
        errors.push_back(r.error());
    };
    keep(corvane_test::run(io, client->api_version()));
    keep(corvane_test::run(io, client->list_containers(false)));
    keep(corvane_test::run(io, client->inspect_container("x")));
    keep(corvane_test::run(io, client->create_container("x", {{"Image", "y"}})));
    keep(corvane_test::run(io, client->start_container("x")));
    keep(corvane_test::run(io, client->stop_container("x")));
    keep(corvane_test::run(io, client->remove_container("x", false, true, false)));
    keep(corvane_test::run(io, client->logs("x", LogsOptions{})));
    keep(corvane_test::run(io, client->pull_image("127.0.0.1:5000/a:b", RegistryAuth{"u", secret, "127.0.0.1:5000/"})));
    for (const auto& e : errors) {
      EXPECT_EQ(e.status, 0);
      EXPECT_FALSE(e.in_stream);
      EXPECT_THAT(e.message, HasSubstr("cannot connect to the Docker Engine at"));
      // The pull is the one request that carries the password, but checking each error costs
      // nothing and also covers its debug form, which prints more than the message.
      EXPECT_THAT(e.debug(), Not(HasSubstr(secret)));
    }
  }
  corvane_test::shell("rm -f " + file);
}

// An engine that accepts the connection and never answers: the time limit ends the request.
TEST(ClientTimeout, EndsARequestTheEngineNeverAnswers) {
  const std::string path = "/tmp/cvn-ut-silent-" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  // The silent engine and the client share this one context, so the engine's coroutine makes
  // progress only while a request is being run. It is declared before the acceptor because the
  // acceptor must be destroyed first.
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  // The lambda object is gone at the end of this statement while its coroutine is still suspended,
  // so a capture would dangle. The acceptor is passed as a parameter instead, and the reference
  // stays valid as long as the test's local does.
  asio::co_spawn(
      io,
      [](asio::local::stream_protocol::acceptor& acceptor) -> Task<void> {
        // Hold each connection, read what comes and never answer, until the client hangs up.
        for (int i = 0; i < 2; ++i) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::array<char, 4096> buf{};
          for (;;) {
            // What arrives is thrown away. The loop ends on an error, which includes the end of
            // file seen when the client gives up, and then the second request's connection is
            // accepted.
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
          }
        }
      }(acceptor),
      asio::detached);

  auto client = Client::at_socket(path);
  // Far below the 20 s allowed to each run, so it is the client's own limit that ends the request
  // and supplies the error text.
  client->set_timeout(std::chrono::milliseconds(300));
  auto r = corvane_test::run(io, client->list_containers(true), std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 0);
  EXPECT_THAT(r.error().message, HasSubstr("timed out after 300 ms"));
  // The limit is per request: the next request gets its own.
  auto again = corvane_test::run(io, client->inspect_container("x"), std::chrono::seconds(20));
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message, HasSubstr("timed out"));
  ::unlink(path.c_str());
}

// ---------------------------------------------------------------------------
// A scripted engine: every connection gets the raw answer `answer(request line)`, then
// the connection is closed. GET /version answers API 1.43.
class ScriptedEngine {
 public:
  // The socket is listening before the constructor returns, so a client may connect at once, even
  // if the thread has not reached accept yet.
  explicit ScriptedEngine(std::function<std::string(const std::string&)> answer)
      : path_("/tmp/cvn-ut-scripted-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".sock"),
        answer_(std::move(answer)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    // Started last, since the thread uses the descriptor and the answer function straight away.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes the thread blocked in accept4, which then returns an error
  // and ends the loop. Joining first would wait for ever, and on Linux close alone does not wake a
  // blocked accept.
  ~ScriptedEngine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  // Runs on the engine's thread and serves one connection at a time: it reads up to the blank line
  // after the headers, answers that one request and closes. A request body is not waited for.
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      const std::string line = req.substr(0, req.find("\r\n"));
      // The spaces on both sides make this match just the bare target, as in "GET /version
      // HTTP/1.1"; a path with a prefix before /version goes to the answer function.
      const bool version = line.find(" /version ") != std::string::npos;
      // Counted before the answer is sent, so a client that has its result also finds the count up
      // to date.
      if (version) ++version_requests;
      std::string out = version ? http_answer(200, R"({"ApiVersion":"1.43"})") : answer_(line);
      std::string_view rest = out;
      while (!rest.empty()) {
        // A send may take just part of the data, hence the loop. A client that refuses a large
        // answer hangs up in the middle of it; without MSG_NOSIGNAL the resulting SIGPIPE would
        // kill the test process.
        ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

 public:
  // Atomic because the engine's thread raises it while the test reads it.
  std::atomic<int> version_requests{0};

  // Builds the raw bytes of an answer. The plain form announces the body's length; the chunked
  // form does not, so a client learns the size only by reading.
  static std::string http_answer(int status, const std::string& body, bool chunked = false,
                                 const std::string& type = "application/json") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + type + "\r\n";
    if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
    // A body of 250000 bytes goes out as chunks of 100000, 100000 and 50000, the first headed
    // "186a0" in hexadecimal. An empty body skips the loop, which matters because a chunk of size
    // zero ends the answer.
    for (std::size_t i = 0; i < body.size(); i += 100000) {
      const std::string part = body.substr(i, 100000);
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  }

 private:
  static inline std::atomic<int> counter_{0};
  std::string path_;
  // Called on the engine's thread, so whatever it captures by reference must outlive the engine
  // and bear being read from there.
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  std::thread thread_;
};

// Clients are built just before each use: the engine's version is asked by the first client
// of a socket only, and again by the client after a failed request.
TEST(EngineVersion, AskedOncePerSocketAndAgainAfterAFailure) {
  // Declared before the engine, and therefore destroyed after its thread has been joined; atomic
  // because that thread reads it.
  std::atomic<bool> fail{false};
  ScriptedEngine engine([&](const std::string&) {
    return fail ? ScriptedEngine::http_answer(500, R"({"message":"engine trouble"})")
                : ScriptedEngine::http_answer(200, "[]");
  });
  asio::io_context io;
  auto list = [&] {
    return bool(
        corvane_test::run(io, Client::at_socket(engine.path())->list_containers(true), std::chrono::seconds(20)));
  };
  // The counts are running totals. The first list asks for the version (1), the second reuses it,
  // the failing third still uses the known one (1), the fourth asks again (2) and the fifth reuses
  // that.
  struct Step {
    bool fail;
    bool ok;
    int version_requests;
  } steps[] = {{false, true, 1}, {false, true, 1}, {true, false, 1}, {false, true, 2}, {false, true, 2}};
  for (const auto& step : steps) {
    fail = step.fail;
    EXPECT_EQ(list(), step.ok);
    EXPECT_EQ(engine.version_requests, step.version_requests);
  }
}

// A JSON array of exactly `size` bytes.
std::string json_of_size(std::size_t size) { return "[" + std::string(size - 2, ' ') + "]"; }

// The edge cases run with a smaller answer limit than the agent's (kept small for the
// sanitizer builds); one list of the agent's own size follows.
constexpr std::size_t kAnswerLimit = 8 * 1024 * 1024;
// Unlike the answer limit, this is not handed to the client, so it must equal the limit the client
// applies by itself.
constexpr std::size_t kLineLimit = 1024 * 1024;
const std::string kAnswerTooLarge =
    "the Docker Engine's answer is larger than the limit of " + std::to_string(kAnswerLimit) + " bytes";

// Whole answers (JSON, error answers of streams) are bounded, announced or chunked.
TEST(EngineLimits, WholeAnswersAtTheEdge) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool ok;
  };
  // The limit itself is still accepted and one byte more is not. The chunked cases announce no
  // length, so there the excess shows up only while reading.
  for (auto c :
       {Case{kAnswerLimit - 1, false, true}, Case{kAnswerLimit, false, true}, Case{kAnswerLimit + 1, false, false},
        Case{kAnswerLimit, true, true}, Case{kAnswerLimit + 1, true, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    // The padding is white space inside an empty array, so the body is valid JSON at any size and
    // a failure can come only from the limit.
    const std::string body = json_of_size(c.size);
    ScriptedEngine engine([&](const std::string&) { return ScriptedEngine::http_answer(200, body, c.chunked); });
    asio::io_context io;
    auto r = corvane_test::run(io, Client::at_socket(engine.path(), kAnswerLimit)->list_containers(true),
                               std::chrono::seconds(60));
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, kAnswerTooLarge);
    }
  }
  // The error answer of a stream is read whole too.
  for (auto size : {kAnswerLimit, kAnswerLimit + 1}) {
    const std::string body = "x" + std::string(size - 1, 'y');
    ScriptedEngine engine(
        [&](const std::string&) { return ScriptedEngine::http_answer(500, body, true, "text/plain"); });
    asio::io_context io;
    auto r = corvane_test::run(io, Client::at_socket(engine.path(), kAnswerLimit)->pull_image("img", RegistryAuth()),
                               std::chrono::seconds(60));
    ASSERT_FALSE(r);
    // At the limit the whole body becomes the message, with the engine's status. One byte more and
    // the limit's own error takes its place.
    if (size == kAnswerLimit) {
      EXPECT_EQ(r.error().status, 500);
      EXPECT_EQ(r.error().message.size(), size);
    } else {
      EXPECT_EQ(r.error().message, kAnswerTooLarge);
    }
  }
}

TEST(EngineLimits, AnAbsurdAnnouncedLengthReservesNothing) {
  ScriptedEngine engine([](const std::string&) {
    // Announces 2^61 bytes, sends one and closes. Getting the limit's text and not an error about
    // a cut-off body shows that the announced length is judged by itself.
    return std::string(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2305843009213693952\r\n\r\n[");
  });
  asio::io_context io;
  auto r = corvane_test::run(io, Client::at_socket(engine.path(), kAnswerLimit)->list_containers(true),
                             std::chrono::seconds(20));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kAnswerTooLarge);
}

// The agent's own limit takes the container list of a hundred apps whose labels carry
// 1 MB icons (Base64: 1.4 MB each).
TEST(EngineLimits, AHundredAppsWithLargeIconsAreListed) {
  std::string body = "[";
  const std::string icon(1'400'000, 'A');
  for (int i = 0; i < 100; ++i) {
    if (i) body += ",";
    body += R"({"Id":"c)" + std::to_string(i) + R"(","Names":["/app)" + std::to_string(i) +
            R"("],"Created":1700000000,"State":"running","Labels":{"cvn.app.appIcon":")" + icon + R"("}})";
  }
  body += "]";
  // A hundred icons make 140,000,000 bytes, above 134,217,728; the check keeps the test meaningful
  // if the icon size is changed.
  ASSERT_GT(body.size(), 128u * 1024 * 1024);
  ScriptedEngine engine([&](const std::string&) { return ScriptedEngine::http_answer(200, body, false); });
  asio::io_context io;
  auto r = corvane_test::run(io, Client::at_socket(engine.path())->list_containers(true), std::chrono::seconds(240));
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(r->size(), 100u);
  EXPECT_EQ(r->back().labels->at("cvn.app.appIcon").size(), icon.size());
}

// Pull progress items are lines: one longer than the limit fails the pull, however it is cut.
TEST(EngineLimits, PullProgressLinesAtTheEdge) {
  // The length leaves out the newline, which does not count towards the limit. The JSON around the
  // x's takes 13 bytes, hence the subtraction below.
  for (std::size_t length : {kLineLimit - 1, kLineLimit, kLineLimit + 1}) {
    // {"status":"xxx..."} of `length` bytes, then a short item.
    const std::string item = R"({"status":")" + std::string(length - 13, 'x') + "\"}";
    const std::string body = item + "\n" + R"({"status":"done"})" + "\n";
    // Sent in chunks of 100000 bytes, so the long item arrives spread over 11 of them and has to
    // be put together before its length or content can be judged.
    ScriptedEngine engine([&](const std::string&) { return ScriptedEngine::http_answer(200, body, true); });
    asio::io_context io;
    auto r = corvane_test::run(io, Client::at_socket(engine.path())->pull_image("img", RegistryAuth()),
                               std::chrono::seconds(60));
    SCOPED_TRACE(length);
    EXPECT_EQ(bool(r), length <= kLineLimit) << (r ? "" : r.error().message);
    if (!r && length > kLineLimit) {
      EXPECT_EQ(r.error().message,
                "an image pull progress item is longer than the limit of " + std::to_string(kLineLimit) + " bytes");
    }
  }
}

// The engine's JSON is read with the agent's nesting limit. A progress item whose error is
// nested 300 000 levels deep (within the line limit) would overflow the stack when its text
// is written out; it is refused as undecodable. A deep container list is no list.
TEST(EngineLimits, DeeplyNestedAnswersAreRefused) {
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  {
    // The first item is good, so the failure comes from the second. That one is about 600,000
    // bytes, well under the line limit, which leaves the nesting as the reason for the refusal.
    const std::string body = R"({"status":"Pulling"})"
                             "\n"
                             R"({"error":)" +
                             nested(300000) + "}\n";
    ScriptedEngine engine([&](const std::string&) { return ScriptedEngine::http_answer(200, body, true); });
    asio::io_context io;
    auto r = corvane_test::run(io, Client::at_socket(engine.path())->pull_image("img", RegistryAuth()),
                               std::chrono::seconds(60));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "undecodable item in the image pull progress stream");
  }
  // Both bodies have the same shape and differ by one level, so the different outcome is due to
  // depth alone: 512 is the deepest accepted.
  for (std::size_t depth : {512u, 513u}) {
    const std::string body = nested(depth);
    ScriptedEngine engine([&](const std::string&) { return ScriptedEngine::http_answer(200, body); });
    asio::io_context io;
    auto r = corvane_test::run(io, Client::at_socket(engine.path())->list_containers(true), std::chrono::seconds(20));
    EXPECT_EQ(bool(r), depth == 512u) << depth;
  }
}

// One frame of the multiplexed log stream: the stream's number, three zero bytes, then the payload
// length with the highest byte first, so 6 becomes 0 0 0 6. The announced length is separate from
// the payload so that a frame can promise more than it carries.
std::string log_frame(unsigned char stream, const std::string& payload, std::uint32_t announced) {
  const char header[8] = {static_cast<char>(stream),
                          0,
                          0,
                          0,
                          static_cast<char>(announced >> 24),
                          static_cast<char>(announced >> 16),
                          static_cast<char>(announced >> 8),
                          static_cast<char>(announced)};
  // The explicit length is needed because the header contains zero bytes, at which a plain C
  // string would end.
  return std::string(header, 8) + payload;
}
std::string log_frame(unsigned char stream, const std::string& payload) {
  return log_frame(stream, payload, static_cast<std::uint32_t>(payload.size()));
}

// A line that never ends (TTY), or a frame longer than the limit (multiplexed), is handed
// out in pieces of the limit; a frame announcing more than it brings fails once its
// pieces are out.
// The pieces of a stamped line: each later one starts with the stamp, as the engine's own.
std::vector<std::string> stamped_pieces(const std::string& line, const std::string& stamp) {
  std::vector<std::string> out;
  std::string_view rest = line;
  // Empty for the first piece, because the line already begins with its own stamp.
  std::string head;
  // A remainder one byte over the limit stays whole if that byte is the closing newline; otherwise
  // the newline would become a piece of its own.
  while (head.size() + rest.size() > kLineLimit &&
         !(head.size() + rest.size() == kLineLimit + 1 && rest.back() == '\n')) {
    // The repeated stamp counts towards the limit. For the 2,097,189-byte line below with its
    // 31-byte stamp, the first piece takes 1,048,576 bytes, the second 1,048,545 after the stamp,
    // and the last holds the stamp and the remaining 68.
    const std::size_t take = kLineLimit - head.size();
    out.push_back(head + std::string(rest.substr(0, take)));
    rest.remove_prefix(take);
    head = stamp;
  }
  out.push_back(head + std::string(rest));
  return out;
}

TEST(EngineLimits, LongLogLinesAreHandedOutInPieces) {
  const std::string stamp = "2024-01-02T03:04:05.000000001Z ";
  const std::string stamped_line = stamp + std::string(2 * kLineLimit + 5, 's') + "\n";
  std::vector<std::string> stamped = stamped_pieces(stamped_line, stamp);
  stamped.push_back(stamp + "end\n");
  ASSERT_EQ(stamped.size(), 4u);
  const std::string at_limit(kLineLimit, 'a');
  const std::string over = std::string(kLineLimit, 'b') + "cc";
  const std::vector<std::string> long_lines = {at_limit + "\n", std::string(kLineLimit, 'b'), "cc\n", "end\n"};
  // The same lines are sent in both formats and must give the same items. In the last case the
  // frame brings three full pieces and 10 more bytes: the pieces are handed out, the 10 bytes are
  // not, and the error follows.
  struct Case {
    const char* what;
    bool tty;
    std::string body;
    std::vector<std::string> items;
    std::optional<std::string> error;
  } cases[] = {
      {"TTY", true, at_limit + "\n" + over + "\nend\n", long_lines, std::nullopt},
      {"multiplexed", false, log_frame(1, at_limit + "\n") + log_frame(2, over + "\n") + log_frame(1, "end\n"),
       long_lines, std::nullopt},
      {"TTY, stamped", true, stamped_line + stamp + "end\n", stamped, std::nullopt},
      {"multiplexed, stamped", false, log_frame(1, stamped_line) + log_frame(1, stamp + "end\n"), stamped,
       std::nullopt},
      {"multiplexed, 4 GiB announced",
       false,
       log_frame(1, "first\n") + log_frame(1, std::string(3 * kLineLimit + 10, 'd'), 0xffffffffu),
       {"first\n", std::string(kLineLimit, 'd'), std::string(kLineLimit, 'd'), std::string(kLineLimit, 'd')},
       "the log stream ended inside a frame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string inspect = c.tty ? R"({"State":{"Running":true},"Config":{"Tty":true}})"
                                      : R"({"State":{"Running":true},"Config":{"Tty":false}})";
    // The inspect request is told from the log request by "/json" in its line. The inspect answer
    // and the content type of the logs agree on whether there is a TTY.
    ScriptedEngine engine([&](const std::string& line) {
      if (line.find("/json") != std::string::npos) return ScriptedEngine::http_answer(200, inspect);
      return ScriptedEngine::http_answer(
          200, c.body, true, c.tty ? "application/vnd.docker.raw-stream" : "application/vnd.docker.multiplexed-stream");
    });
    asio::io_context io;
    auto client = Client::at_socket(engine.path());
    auto stream = corvane_test::run(io, client->logs("prog", LogsOptions()), std::chrono::seconds(20));
    ASSERT_TRUE(stream) << stream.error().message;
    std::vector<std::string> items;
    std::optional<std::string> error;
    // Each call to next has three outcomes: an error, an empty optional for the regular end of the
    // stream, or an item. Items received before an error are kept and compared as well.
    for (;;) {
      auto item = corvane_test::run(io, (*stream)->next(), std::chrono::seconds(20));
      if (!item) {
        error = item.error().message;
        break;
      }
      if (!*item) break;
      items.push_back(std::move(**item));
    }
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(items.size(), c.items.size());
    // Compared inside EXPECT_TRUE so that a mismatch reports the item's index and does not print
    // strings of a megabyte.
    for (std::size_t i = 0; i < items.size(); ++i) EXPECT_TRUE(items[i] == c.items[i]) << "item " << i;
  }
}

}  // namespace
