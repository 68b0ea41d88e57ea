// The client's trusted roots come from the bundle file on demand: every root of the file is
// trusted wherever it sits, and only the roots a handshake needed are parsed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/x509.h>

#include "net/transport.hpp"
#include "net/url.hpp"
#include "net_test_support.hpp"

namespace quillon::net {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::fixture;

std::string read_file(const fs::path& p) {
  std::ostringstream out;
  out << std::ifstream(p).rdbuf();
  return out.str();
}

// Points SSL_CERT_FILE at a bundle of its own for one test, then back at the fixture's CA.
class BundleFile {
 public:
  BundleFile() : saved_(std::getenv("SSL_CERT_FILE")), path_(fs::path(saved_).parent_path() / "bundle.pem") {
    setenv("SSL_CERT_FILE", path_.c_str(), 1);
  }
  ~BundleFile() {
    setenv("SSL_CERT_FILE", saved_.c_str(), 1);
    std::error_code ec;
    fs::remove(path_, ec);
  }
  // The fixture's PEM files, in this order, as the bundle.
  void write(const std::vector<std::string>& names) const {
    std::string text;
    for (const auto& n : names) text += read_file(fs::path(saved_).parent_path() / n);
    std::ofstream(path_, std::ios::trunc) << text;
  }

 private:
  std::string saved_;
  fs::path path_;
};

Status handshake(const std::shared_ptr<detail::ssl::context>& ctx, int port) {
  asio::io_context io;
  auto run = [](std::shared_ptr<detail::ssl::context> ctx, int port) -> Task<Status> {
    detail::TlsStream stream(co_await asio::this_coro::executor, *ctx);
    auto url = parse_url(testing::make_url("https", port, "/echo"));
    if (!url) co_return unexpected(url.error());
    auto& tcp = boost::beast::get_lowest_layer(stream);
    tcp.expires_after(10s);
    if (auto st = co_await detail::connect_tcp(tcp, *url); !st) co_return st;
    co_return co_await detail::tls_handshake(stream, *url);
  };
  auto done = testing::run_bounded(io, run(ctx, port), 20s);
  if (!done) return unexpected(std::string("the handshake did not finish"));
  return *done;
}

// Common names of the certificates the context's store holds.
std::set<std::string> stored(const std::shared_ptr<detail::ssl::context>& ctx) {
  std::set<std::string> names;
  auto* objects = X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx->native_handle()));
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert == nullptr) continue;
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    names.insert(cn);
  }
  return names;
}

TEST(TrustedRoots, EveryRootOfTheBundleIsTrustedAndParsedOnlyWhenNeeded) {
  fixture();
  BundleFile bundle;
  // The test CA last, behind another root and a block that is no certificate.
  bundle.write({"foreign_ca.pem", "foreign_ca.key", "test_ca.pem"});
  auto ctx = detail::make_client_tls_context();
  ASSERT_TRUE(ctx) << ctx.error();
  EXPECT_TRUE(stored(*ctx).empty());

  auto st = handshake(*ctx, fixture().tls);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(stored(*ctx), (std::set<std::string>{"test_ca"}));
  st = handshake(*ctx, fixture().tls);  // found in the store this time
  ASSERT_TRUE(st) << st.error();
  st = handshake(*ctx, fixture().tls_foreign);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(stored(*ctx), (std::set<std::string>{"test_ca", "foreign_ca"}));
  // The host name is still checked against a root read on demand.
  st = handshake(*ctx, fixture().tls_name);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("IP address mismatch"), std::string::npos) << st.error();
}

TEST(TrustedRoots, OnlyTheBundlesRootsAreTrustedEvenWhenItChanges) {
  fixture();
  struct Case {
    const char* what;
    std::vector<std::string> at_start;
    std::vector<std::string> before_handshake;  // the file as the handshake finds it
    bool trusted;
  };
  const Case cases[] = {
      {"the CA is not in the bundle", {"foreign_ca.pem"}, {"foreign_ca.pem"}, false},
      {"no bundle file", {}, {}, false},
      {"rewritten with the roots moved", {"test_ca.pem"}, {"foreign_ca.pem", "test_ca.pem"}, true},
      {"rewritten without the CA", {"test_ca.pem"}, {"foreign_ca.pem"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BundleFile bundle;
    if (!c.at_start.empty()) bundle.write(c.at_start);
    auto ctx = detail::make_client_tls_context();
    ASSERT_TRUE(ctx) << ctx.error();
    if (!c.before_handshake.empty()) bundle.write(c.before_handshake);
    auto st = handshake(*ctx, fixture().tls);
    if (c.trusted) {
      EXPECT_TRUE(st) << st.error();
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find("certificate verify failed"), std::string::npos) << st.error();
    }
  }
}

}  // namespace
}  // namespace quillon::net
