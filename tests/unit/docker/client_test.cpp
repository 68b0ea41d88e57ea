// Docker client behaviour that needs no engine: configuration, header encoding,
// error texts, and transport failures (no engine, an engine that never answers).
#include <cstdlib>
#include <optional>
#include <string>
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

class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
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
       "eyJ1c2VybmFtZSI6ImNvcnZhbmUiLCJwYXNzd29yZCI6InA_Pn54Lys9IFwicVxcIiwic2VydmVyYWRkcmVzcyI6IjEyNy4wLjAuMTo1MDAwLyJ9"},
      {{"u", ">>>", "r/"}, "eyJ1c2VybmFtZSI6InUiLCJwYXNzd29yZCI6Ij4-PiIsInNlcnZlcmFkZHJlc3MiOiJyLyJ9"},
      {{"\xc3\xbc", "", ""}, "eyJ1c2VybmFtZSI6IsO8IiwicGFzc3dvcmQiOiIiLCJzZXJ2ZXJhZGRyZXNzIjoiIn0="},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_registry_auth(c.auth), c.header) << c.auth.username;
}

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
    ScopedEnv env("DOCKER_HOST", c.docker_host);
    auto client = Client::from_env();
    EXPECT_EQ(client.has_value(), c.accepted) << c.docker_host.value_or("(unset)");
    if (!client) {
      EXPECT_THAT(client.error(), HasSubstr("DOCKER_HOST"));
    }
  }
}

TEST(ClientFromEnv, UsesTheSocketItNames) {
  const std::string path = "/tmp/cvn-ut-absent-" + std::to_string(getpid()) + ".sock";
  ScopedEnv env("DOCKER_HOST", "unix://" + path);
  auto client = Client::from_env();
  ASSERT_TRUE(client);
  asio::io_context io;
  auto r = corvane_test::run(io, (*client)->list_containers(true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 0);
  EXPECT_THAT(r.error().message, HasSubstr(path));
}

// Every request fails as a transport error, without throwing, when nothing listens.
TEST(EngineDown, EveryRequestFailsWithATransportError) {
  const std::string file = "/tmp/cvn-ut-not-a-socket-" + std::to_string(getpid());
  corvane_test::shell("touch " + file);
  const std::string secret = "pw-that-must-not-show";
  for (const std::string& path : {std::string("/nonexistent-dir/docker.sock"), file, std::string(200, 'a')}) {
    auto client = Client::at_socket(path);
    asio::io_context io;
    std::vector<DockerError> errors;
    auto keep = [&](auto r) {
      if (r) ADD_FAILURE() << "succeeded without an engine at " << path;
      else errors.push_back(r.error());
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
      EXPECT_THAT(e.debug(), Not(HasSubstr(secret)));
    }
  }
  corvane_test::shell("rm -f " + file);
}

// An engine that accepts the connection and never answers: the time limit ends the request.
TEST(ClientTimeout, EndsARequestTheEngineNeverAnswers) {
  const std::string path = "/tmp/cvn-ut-silent-" + std::to_string(getpid()) + ".sock";
  ::unlink(path.c_str());
  asio::io_context io;
  asio::local::stream_protocol::acceptor acceptor(io, asio::local::stream_protocol::endpoint(path));
  asio::co_spawn(
      io,
      [](asio::local::stream_protocol::acceptor& acceptor) -> Task<void> {
        // Hold each connection, read what comes and never answer, until the client hangs up.
        for (int i = 0; i < 2; ++i) {
          auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
          std::array<char, 4096> buf{};
          for (;;) {
            auto [rec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
          }
        }
      }(acceptor),
      asio::detached);

  auto client = Client::at_socket(path);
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

}  // namespace
