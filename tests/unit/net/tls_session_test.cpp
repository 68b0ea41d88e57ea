// Resumed TLS sessions, against the fixture server (which says in /echo whether the
// handshake resumed a session).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "net_test_support.hpp"

namespace quillon::net {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using testing::make_url;
using testing::run_bounded;

// "resumed", "full" or the error text.
class TlsSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fixture(); }

  std::string handshake(int port, std::string_view host = "127.0.0.1") {
    auto out =
        run_bounded(io_, http_request(HttpRequest{.url = make_url("https", port, "/echo", host), .timeout = 20s}));
    if (!out) return "the request hung";
    if (!*out) return (*out).error().message;
    if ((*out)->status != 200) return "status " + std::to_string((*out)->status);
    return nlohmann::json::parse((*out)->body).at("resumed").get<bool>() ? "resumed" : "full";
  }

  // Restarts the rotating listener with new ticket keys and the certificate `cert`.
  void rotate(std::string_view cert) {
    auto out = run_bounded(
        io_, http_request(HttpRequest{.url = make_url("http", fixture().plain, "/rotate?cert=" + std::string(cert)),
                                      .timeout = 20s}));
    ASSERT_TRUE(out && *out && (*out)->status == 200) << "the fixture did not rotate";
  }

  asio::io_context io_;
};

TEST_F(TlsSessionTest, TheNextCallToTheSameHostAndPortResumes) {
  rotate("server");
  EXPECT_EQ(handshake(fixture().tls_rotating), "full");
  EXPECT_EQ(handshake(fixture().tls_rotating), "resumed");
  EXPECT_EQ(handshake(fixture().tls_rotating), "resumed");

  // The WebSocket client shares the sessions of the HTTP client.
  auto ws = run_bounded(io_, WebSocket::connect(make_url("wss", fixture().tls_rotating, "/ws/x")));
  ASSERT_TRUE(ws && *ws) << (ws ? ws->error() : "hung");
  (**ws)->close();
  EXPECT_EQ(handshake(fixture().tls_rotating), "resumed");
}

TEST_F(TlsSessionTest, SessionsAreOfferedOnlyToTheirOwnHostAndPort) {
  if (!testing::localhost_is_loopback_v4_only()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 alone";
  rotate("server");
  ASSERT_NE(handshake(fixture().tls_rotating), "the request hung");
  ASSERT_EQ(handshake(fixture().tls_rotating), "resumed");
  // The same server under another name: a full handshake, whose certificate check passes.
  EXPECT_EQ(handshake(fixture().tls_rotating, "localhost"), "full");

  // A certificate for the name localhost only: a session kept for that name is never used
  // for the address, so the certificate is checked for the address, and refused.
  ASSERT_NE(handshake(fixture().tls_name, "localhost"), "the request hung");
  ASSERT_EQ(handshake(fixture().tls_name, "localhost"), "resumed");
  const auto refused = handshake(fixture().tls_name);
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  EXPECT_EQ(handshake(fixture().tls_name, "localhost"), "resumed");
}

TEST_F(TlsSessionTest, ARefusedSessionGivesAFullHandshakeThatChecksTheNewCertificate) {
  rotate("server");
  ASSERT_NE(handshake(fixture().tls_rotating), "the request hung");
  ASSERT_EQ(handshake(fixture().tls_rotating), "resumed");

  // New ticket keys and a certificate from a CA nobody trusts: the kept session is refused,
  // and the full handshake refuses the certificate.
  rotate("foreign");
  const auto refused = handshake(fixture().tls_rotating);
  EXPECT_NE(refused.find("certificate verify failed"), std::string::npos) << refused;
  // New ticket keys, trusted certificate: the refused session costs nothing but a full handshake.
  rotate("server");
  EXPECT_EQ(handshake(fixture().tls_rotating), "full");
  EXPECT_EQ(handshake(fixture().tls_rotating), "resumed");
}

TEST_F(TlsSessionTest, AServerThatNeverResumesStillAnswers) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(handshake(fixture().tls_no_resume), "full");
}

}  // namespace
}  // namespace quillon::net
