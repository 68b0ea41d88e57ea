#include "net/url.hpp"

#include <gtest/gtest.h>

namespace quillon::net {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* host;
  const char* port;
  const char* host_header;
  const char* target;
};

TEST(ParseUrl, SplitsWithoutReencoding) {
  const UrlCase cases[] = {
      {"https://api.example.test", "https", "api.example.test", "443", "api.example.test", "/"},
      {"http://api.example.test/a/b", "http", "api.example.test", "80", "api.example.test", "/a/b"},
      {"wss://q.example.test:8443/ws/v2/consumer/ch/AbC?token=a%2Bb%3D&x=1+2", "wss", "q.example.test", "8443",
       "q.example.test:8443", "/ws/v2/consumer/ch/AbC?token=a%2Bb%3D&x=1+2"},
      {"ws://127.0.0.1:9000?x=1", "ws", "127.0.0.1", "9000", "127.0.0.1:9000", "/?x=1"},
      {"WSS://[::1]/p#frag", "wss", "::1", "443", "[::1]", "/p"},
      {"https://h.example.test:/p", "https", "h.example.test", "443", "h.example.test:", "/p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse_url(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->host_header, c.host_header);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseUrl, RefusesWhatCannotBeReached) {
  for (const char* text : {"", "not a url", "/relative/path", "ftp://h.example.test/", "unix:///var/run/x.sock",
                           "https://", "http://h.example.test:99999/", "https://user:secret@h.example.test/"}) {
    SCOPED_TRACE(text);
    auto u = parse_url(text);
    ASSERT_FALSE(u);
    EXPECT_FALSE(u.error().empty());
    EXPECT_EQ(u.error().find("secret"), std::string::npos) << "the error must not repeat the URL";
  }
}

TEST(FormUrlencode, EncodesLikeHtmlForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"AZaz09*-._", "AZaz09*-._"},
      {"a b", "a+b"},
      {"eyJ+/x==", "eyJ%2B%2Fx%3D%3D"},
      {"&?#%~!'()", "%26%3F%23%25%7E%21%27%28%29"},
      {"\xC3\xA9\n", "%C3%A9%0A"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(form_urlencode(in), out) << in;
}

}  // namespace
}  // namespace quillon::net
