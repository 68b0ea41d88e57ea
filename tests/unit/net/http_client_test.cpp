/*
 * Runs the HTTP client against the local fixture server, over TLS and plain TCP, and checks both
 * what the server received and what the caller gets back. A test builds a URL from a fixture port,
 * and the request or download coroutine is driven on the test's own io_context through
 * run_bounded, so a hang becomes an error instead of blocking the run. Buffered requests return
 * the body in the response; downloads pass it to a sink and are also tested for redirects, stalls
 * and slow transfers. The last test covers the base URLs taken from the environment and needs no
 * server.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "net/url.hpp"
#include "net_test_support.hpp"

namespace quillon::net {
namespace {

using namespace std::chrono_literals;
using testing::fixture;
using testing::make_url;
using testing::run_bounded;

class HttpClientTest : public ::testing::Test {
 protected:
  // The first call creates the certificates, sets SSL_CERT_FILE and starts the server. Doing it
  // here puts that before the first request and keeps its cost out of a single test's time.
  static void SetUpTestSuite() { fixture(); }

  // Two results are nested here: the outer one is empty when run_bounded gave up, the inner one is
  // the client's own answer or error. Both failures come out as an HttpError, so a test has one
  // thing to check.
  Expected<HttpResponse, HttpError> request(HttpRequest r) {
    auto out = run_bounded(io_, http_request(std::move(r)));
    if (!out) return unexpected(HttpError{"test bound passed: the request hung"});
    return std::move(*out);
  }

  Expected<HttpResponse, HttpError> get(const std::string& url) { return request(HttpRequest{.url = url}); }

  // GoogleTest makes a new fixture object for each test, so pending work is not carried from one
  // test to the next; requests within a test share this context.
  asio::io_context io_;
};

TEST_F(HttpClientTest, PostSendsHeadersInOrderWithBodyAndPathVerbatim) {
  const std::string body = R"({"agentId":"a-1","note":"caf\u00e9"})";
  // Holds escapes (%2B, %3D) and a bare '+': a client that decoded and encoded the target again
  // would change it, and the comparison with raw_path would fail.
  const auto target = "/echo?token=a%2Bb%3D&x=1+2";
  for (auto [scheme, port] : {std::pair{"https", fixture().tls}, std::pair{"http", fixture().plain}}) {
    SCOPED_TRACE(scheme);
    HttpRequest req;
    req.method = "POST";
    req.url = make_url(scheme, port, target);
    req.headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json"},
                   {"Agent-Id", "a-1"},
                   {"Agent-Secret", "s3cret"}};
    req.body = body;
    auto res = request(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    auto echo = nlohmann::json::parse(res->body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["raw_path"], target);
    EXPECT_EQ(echo["body"], body);

    std::vector<std::pair<std::string, std::string>> seen;
    // Keeps the order and any repeats, so the comparison below also fails on a header the client
    // added by itself or moved.
    for (auto& h : echo["headers"]) seen.emplace_back(h[0], h[1]);
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"Host", "127.0.0.1:" + std::to_string(port)},
        {"Content-Type", "application/json"},
        {"Accept", "application/json"},
        {"Agent-Id", "a-1"},
        {"Agent-Secret", "s3cret"},
        {"Content-Length", std::to_string(body.size())},
    };
    EXPECT_EQ(seen, expected);
    // The lookup ignores case, and a header that is absent gives an empty result rather than an
    // empty string.
    EXPECT_EQ(res->header("content-TYPE"), "application/json; charset=utf-8");
    EXPECT_FALSE(res->header("X-Not-There"));
  }
}

TEST_F(HttpClientTest, GetWithoutBodySendsNoContentLength) {
  auto res = get(make_url("https", fixture().tls, "/echo"));
  ASSERT_TRUE(res) << res.error().message;
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "GET");
  for (auto& h : echo["headers"]) EXPECT_NE(h[0], "Content-Length");
}

TEST_F(HttpClientTest, EveryStatusIsAResponse) {
  for (int code : {200, 204, 401, 404, 500, 503}) {
    SCOPED_TRACE(code);
    auto res = get(make_url("https", fixture().tls, "/status/" + std::to_string(code)));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, code);
    // A 204 response has no body by the rules of HTTP, so the client must finish without waiting
    // for one.
    EXPECT_EQ(res->body, code == 204 ? "" : "status " + std::to_string(code));
    EXPECT_EQ(res->header("x-fixture"), "yes");
  }
}

TEST_F(HttpClientTest, TlsPeerMustBeTrustedAndNamed) {
  struct Case {
    const char* what;
    int port;
    const char* reason;
  };
  const Case cases[] = {
      {"certificate from an unknown CA", fixture().tls_foreign, "certificate verify failed"},
      {"certificate without the address", fixture().tls_name, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = get(make_url("https", c.port, "/echo"));
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find(c.reason), std::string::npos) << res.error().message;
  }
}

TEST_F(HttpClientTest, HostNameIsCheckedAndSentAsServerName) {
  // If localhost also resolved to ::1, for example, the request might go to an address other than
  // the fixture's 127.0.0.1.
  if (!testing::localhost_is_loopback_v4_only()) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 alone";
  // Same listener that fails for 127.0.0.1 above: its certificate names localhost only.
  auto res = get(make_url("https", fixture().tls_name, "/echo", "localhost"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(nlohmann::json::parse(res->body)["sni"], "localhost");

  // An address is checked against the certificate's addresses and not sent as a name.
  res = get(make_url("https", fixture().tls, "/echo"));
  ASSERT_TRUE(res) << res.error().message;
  // The server name extension of TLS carries host names only, so for an address the server must
  // see none.
  EXPECT_TRUE(nlohmann::json::parse(res->body)["sni"].is_null());
}

// The cases fail at different stages: on connecting, in the middle of a response, and on the URL
// itself. Each must come back as an error with a telling text, not as a response or an exception.
TEST_F(HttpClientTest, TransportFailuresAreErrors) {
  struct Case {
    std::string url;
    const char* reason;
  };
  const Case cases[] = {
      {make_url("http", testing::unused_port(), "/"), "refused"},
      {make_url("https", testing::unused_port(), "/"), "refused"},
      {make_url("http", fixture().raw, "/truncated"), "partial message"},
      {make_url("http", fixture().raw, "/truncated-chunked"), "partial message"},
      {"ftp://127.0.0.1/x", "unsupported URL scheme"},
      {"no url", "invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto res = get(c.url);
    ASSERT_FALSE(res) << "status " << res->status;
    EXPECT_NE(res.error().message.find(c.reason), std::string::npos) << res.error().message;
  }
}

TEST_F(HttpClientTest, TimeOutEndsASilentExchange) {
  // The TLS and the raw listener accept the request and then send no answer, so nothing but the
  // time-out can end the wait.
  for (auto url : {make_url("https", fixture().tls, "/silent"), make_url("http", fixture().raw, "/silent")}) {
    SCOPED_TRACE(url);
    auto res = request(HttpRequest{.url = url, .timeout = 300ms});
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().message.find("timed out"), std::string::npos) << res.error().message;
  }
  // A time-out that does not fall due changes nothing.
  auto res = request(HttpRequest{.url = make_url("https", fixture().tls, "/status/200"), .timeout = 20s});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "status 200");
}

// A caller stopped while its request is under way (a task cancelled by a race) ends in
// cancellation, as with any other operation, not in a failed request it would report.
TEST_F(HttpClientTest, ARequestWhoseCallerIsCancelledEndsInCancellation) {
  using namespace asio::experimental::awaitable_operators;
  for (auto url : {make_url("https", fixture().tls, "/silent"), make_url("http", fixture().raw, "/silent")}) {
    SCOPED_TRACE(url);
    // Shared with the coroutine, which writes the result that is read after the race. "still
    // running" would remain if the caller never came to an end.
    auto outcome = std::make_shared<std::string>("still running");
    // The lambda captures nothing and takes its data by value: parameters are copied into the
    // coroutine frame, whereas captures stay in the lambda object, which a suspended coroutine may
    // outlive.
    auto caller = [](std::string url, std::shared_ptr<std::string> outcome) -> Task<void> {
      try {
        HttpRequest request;
        request.url = url;
        // Cancellation must arrive here as a thrown operation_aborted. If the client turned it
        // into an HttpError, the outcome would read "failed: ..." and the test would fail.
        auto res = co_await http_request(std::move(request));
        *outcome = res ? "answered" : "failed: " + res.error().message;
      } catch (const boost::system::system_error& e) {
        *outcome = e.code() == asio::error::operation_aborted ? "cancelled" : e.what();
      }
    };
    auto race = [](Task<void> caller) -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
      // The operator cancels the loser and waits until it has finished, so the caller has already
      // written its outcome when the race returns. Index 0 is the caller, index 1 the timer.
      auto first = co_await (std::move(caller) || timer.async_wait(asio::use_awaitable));
      co_return first.index() == 1;
    };
    auto timer_first = run_bounded(io_, race(caller(url, outcome)));
    ASSERT_TRUE(timer_first);
    EXPECT_TRUE(*timer_first);
    EXPECT_EQ(*outcome, "cancelled");
  }
}

TEST_F(HttpClientTest, BodiesAreReadWhole) {
  auto res = get(make_url("https", fixture().tls, "/chunked"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "alpha-beta-gamma");

  res = get(make_url("http", fixture().raw, "/eof-body"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "body until the end");

  // Past the parser's usual 8 MB limit, with a length and chunked, when the request allows it.
  const std::size_t size = 9 * 1024 * 1024 + 123;
  std::string expected(size, '\0');
  // Runs through all 256 byte values, among them NUL, CR and LF, so a client that treats the body
  // as text or loses a piece is caught.
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(i % 256);
  // The empty query gets the body with an announced length, the other one in chunks.
  for (const char* query : {"", "&chunked=1"}) {
    SCOPED_TRACE(query);
    res = request(HttpRequest{.url = make_url("https", fixture().tls, "/large?size=" + std::to_string(size) + query),
                              .body_limit = 16 * 1024 * 1024});
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->body.size(), size);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 9 MB strings on a failure.
    EXPECT_TRUE(res->body == expected);
  }
}

// Every body is bounded: the default limit and a request's own, at the edge, with an
// announced length and chunked.
TEST_F(HttpClientTest, BodiesOverTheLimitFailThatRequest) {
  // The limit is inclusive: with 1000, a body of 1000 bytes passes and one of 1001 fails. A limit
  // of 0 allows just an empty body; it does not mean "no limit".
  struct Case {
    std::size_t limit;
    std::size_t size;
    bool ok;
  };
  const std::size_t d = kDefaultBodyLimit;
  const std::vector<Case> cases = {
      {d, d - 1, true},   {d, d, true},        {d, d + 1, false}, {1000, 999, true},
      {1000, 1000, true}, {1000, 1001, false}, {0, 0, true},      {0, 1, false},
  };
  for (const auto& c : cases) {
    for (const char* query : {"", "&chunked=1"}) {
      SCOPED_TRACE("limit " + std::to_string(c.limit) + ", size " + std::to_string(c.size) + query);
      auto res =
          request(HttpRequest{.url = make_url("http", fixture().plain, "/large?size=" + std::to_string(c.size) + query),
                              .body_limit = c.limit});
      ASSERT_EQ(bool(res), c.ok) << (res ? "" : res.error().message);
      if (c.ok) {
        EXPECT_EQ(res->body.size(), c.size);
      } else {
        // The text is the same whether the size was announced or came to light while reading
        // chunks.
        EXPECT_EQ(res.error().message,
                  "the response body is larger than the limit of " + std::to_string(c.limit) + " bytes");
      }
    }
  }
}

// An announced length of 2^61 bytes is refused as it is read: nothing is reserved for it.
TEST_F(HttpClientTest, AnAbsurdAnnouncedLengthReservesNothing) {
  auto res = get(make_url("http", fixture().raw, "/huge-length"));
  ASSERT_FALSE(res);
  // get() sets no body_limit, so the message names the default.
  EXPECT_EQ(res.error().message,
            "the response body is larger than the limit of " + std::to_string(kDefaultBodyLimit) + " bytes");
}

// ---------------------------------------------------------------------------
// Streamed downloads

struct Download {
  // Starts as an error, so a Download that was never filled in cannot pass for a success.
  Expected<HttpResponse, HttpError> result = unexpected(HttpError{"not run"});
  std::string body;
  // Shows whether the body came in pieces or was collected first and handed over at once.
  std::size_t largest_piece = 0;
};

class HttpDownloadTest : public HttpClientTest {
 protected:
  Download download(const std::string& url, DownloadOptions options = DownloadOptions()) {
    // Held by shared_ptr because the sink is moved into the download: if run_bounded gives up, a
    // suspended download may still hold the sink after this method has returned.
    auto out = std::make_shared<Download>();
    BodySink sink = [out](std::string_view piece) -> Task<Status> {
      // The piece is a view, so its bytes are copied before the coroutine ends.
      out->body.append(piece);
      out->largest_piece = std::max(out->largest_piece, piece.size());
      co_return Status{};
    };
    auto r = run_bounded(io_, http_download(url, std::move(sink), options));
    out->result = r ? std::move(*r) : unexpected(HttpError{"test bound passed: the download hung"});
    return std::move(*out);
  }
};

TEST_F(HttpDownloadTest, BodiesReachTheSinkPieceByPieceWithoutALimit) {
  const std::size_t size = 9 * 1024 * 1024 + 7;
  std::string expected(size, '\0');
  for (std::size_t i = 0; i < size; ++i) expected[i] = static_cast<char>(i % 256);
  for (const char* query : {"", "&chunked=1"}) {
    SCOPED_TRACE(query);
    auto d = download(make_url("https", fixture().tls, "/large?size=" + std::to_string(size) + query));
    ASSERT_TRUE(d.result) << d.result.error().message;
    EXPECT_EQ(d.result->status, 200);
    // The sink received the body, so the response carries only the status and headers.
    EXPECT_TRUE(d.result->body.empty());
    ASSERT_EQ(d.body.size(), size);
    EXPECT_TRUE(d.body == expected);
    // With pieces of at most 256 KiB, this body of 9 MiB and 7 bytes needs at least 37 of them.
    EXPECT_LE(d.largest_piece, 256u * 1024);
  }
  // Any status is an answer whose body goes to the sink.
  auto d = download(make_url("http", fixture().plain, "/status/404"));
  // Unlike a failed transfer, a 404 is a successful result here; judging the status is left to the
  // caller.
  ASSERT_TRUE(d.result) << d.result.error().message;
  EXPECT_EQ(d.result->status, 404);
  EXPECT_EQ(d.body, "status 404");
}

TEST_F(HttpDownloadTest, RedirectsAreFollowedLikeADefaultClient) {
  const int tls = fixture().tls;
  const std::string plain_target = make_url("http", fixture().plain, "/hops/0");
  // Uses the name localhost because this listener's certificate does not cover 127.0.0.1.
  const std::string tls_target = make_url("https", fixture().tls_name, "/hops/0", "localhost");
  struct Case {
    std::string what;
    std::string url;
    std::optional<std::string> error;  // else the body "arrived"
  };
  // The order matters: the erase below picks cases by position. Targets are form-encoded so that
  // their own ':' and '/' stay inside the single "to" parameter.
  std::vector<Case> cases = {
      {"ten relative hops", make_url("https", tls, "/hops/10"), std::nullopt},
      {"eleven hops", make_url("https", tls, "/hops/11"), "too many redirects (more than 10)"},
      {"http to http", make_url("http", fixture().plain, "/hops/3"), std::nullopt},
      {"https to another https server", make_url("https", tls, "/redirect?to=" + form_urlencode(tls_target)),
       std::nullopt},
      {"http to https", make_url("http", fixture().plain, "/redirect?to=" + form_urlencode(tls_target)), std::nullopt},
      {"https to http", make_url("https", tls, "/redirect?to=" + form_urlencode(plain_target)),
       "redirect from https to http refused"},
      {"to another scheme", make_url("http", fixture().plain, "/redirect?to=" + form_urlencode("ftp://x/y")),
       "redirect to an invalid URL: unsupported URL scheme \"ftp\""},
      {"to a URL without a host", make_url("http", fixture().plain, "/redirect?to=" + form_urlencode("https:///x")),
       "redirect to an invalid URL: URL has no host"},
      {"to a WebSocket URL", make_url("http", fixture().plain, "/redirect?to=" + form_urlencode("ws://127.0.0.1/")),
       "redirect to an invalid URL: unsupported URL scheme \"ws\""},
  };
  // Removes the cases at index 3 and 4, the two whose redirect leads to tls_target on localhost.
  if (!testing::localhost_is_loopback_v4_only()) cases.erase(cases.begin() + 3, cases.begin() + 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = download(c.url);
    if (c.error) {
      ASSERT_FALSE(d.result);
      EXPECT_EQ(d.result.error().message, *c.error);
      EXPECT_EQ(d.body, "");  // the bodies of redirects are not handed on
    } else {
      ASSERT_TRUE(d.result) << d.result.error().message;
      EXPECT_EQ(d.result->status, 200);
      EXPECT_EQ(d.body, "arrived");
    }
  }
  DownloadOptions two;
  // Ten hops pass and eleven fail by default; with this setting /hops/2 still arrives and /hops/3
  // is one redirect too many.
  two.max_redirects = 2;
  EXPECT_TRUE(download(make_url("http", fixture().plain, "/hops/2"), two).result);
  EXPECT_FALSE(download(make_url("http", fixture().plain, "/hops/3"), two).result);
}

// The limit is on time without progress, not on the whole download.
TEST_F(HttpDownloadTest, ADownloadWithoutProgressFails) {
  DownloadOptions options;
  options.stall_limit = 300ms;
  // The first two never start an answer, the third stops inside the body: the stall limit has to
  // cover both phases.
  for (auto url : {make_url("https", fixture().tls, "/silent"), make_url("http", fixture().raw, "/silent"),
                   make_url("http", fixture().raw, "/stall-body")}) {
    SCOPED_TRACE(url);
    auto d = download(url, options);
    ASSERT_FALSE(d.result);
    EXPECT_EQ(d.result.error().message, "no progress for 300 ms");
  }
  options.stall_limit = 400ms;  // 2 s in all, a byte every 100 ms
  auto d = download(make_url("http", fixture().raw, "/trickle"), options);
  ASSERT_TRUE(d.result) << d.result.error().message;
  // The 20 letters take about 2 s, five times the stall limit, yet each gap is only 100 ms: every
  // byte starts the wait afresh.
  EXPECT_EQ(d.body, "abcdefghijklmnopqrst");
}

// A peer that keeps sending, but below the minimum rate, fails too (here 10 bytes/s for 2 s;
// the system's own rule is 1 KiB/s over 60 s).
TEST_F(HttpDownloadTest, ADownloadBelowTheMinimumRateFails) {
  DownloadOptions options;
  // 1024 bytes/s over a 500 ms window asks for 512 bytes, and the trickle delivers about 5. The
  // stall limit would not catch this, since bytes keep coming.
  options.minimum_rate = {1024, 500ms};
  auto slow = download(make_url("http", fixture().raw, "/trickle"), options);
  ASSERT_FALSE(slow.result);
  EXPECT_EQ(slow.result.error().message, "the transfer was too slow: less than 1024 bytes/s over 500 ms");
  // Fewer than the full 20 bytes shows that the transfer was ended early, not judged after it was
  // complete.
  EXPECT_LT(slow.body.size(), 20u);
  // The same trickle above a lower minimum, and a fast download under the strict rule, pass.
  options.minimum_rate = {1, 1000ms};
  // Now one byte per 1000 ms window is enough, and the trickle brings about ten.
  auto enough = download(make_url("http", fixture().raw, "/trickle"), options);
  ASSERT_TRUE(enough.result) << enough.result.error().message;
  EXPECT_EQ(enough.body, "abcdefghijklmnopqrst");
  options.minimum_rate = {1024, 2000ms};
  auto fast = download(make_url("https", fixture().tls, "/large?size=3000000"), options);
  ASSERT_TRUE(fast.result) << fast.result.error().message;
  EXPECT_EQ(fast.body.size(), 3000000u);
}

TEST_F(HttpDownloadTest, ASinkFailureEndsTheDownloadWithItsText) {
  // Fails on the first piece it is given.
  BodySink sink = [](std::string_view) -> Task<Status> { co_return unexpected(std::string("disk full")); };
  auto r = run_bounded(io_, http_download(make_url("http", fixture().plain, "/large?size=1000000"), sink));
  // The outer result only says that the run ended in time; the sink's failure is in the inner one,
  // with its text unchanged.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message, "disk full");
}

TEST(CloudBaseUrls, BuiltInUnlessOverridden) {
  // Cleared first, because the environment the tests are run from may already set them.
  unsetenv("CORVANE_API_URL");
  unsetenv("CORVANE_QUEUE_URL");
  EXPECT_EQ(cloud_api_base_url().rfind("https://", 0), 0u);
  EXPECT_EQ(queue_consumer_base_url().rfind("wss://", 0), 0u);
  EXPECT_NE(cloud_api_base_url().back(), '/');
  EXPECT_NE(queue_consumer_base_url().back(), '/');

  // Takes effect although both functions were called before, so the variables must be read on each
  // call and not cached. All trailing slashes go: "/api//" becomes "/api".
  setenv("CORVANE_API_URL", "https://127.0.0.1:8443/api//", 1);
  setenv("CORVANE_QUEUE_URL", "wss://127.0.0.1:9443/ws/v2/consumer/", 1);
  EXPECT_EQ(cloud_api_base_url(), "https://127.0.0.1:8443/api");
  EXPECT_EQ(queue_consumer_base_url(), "wss://127.0.0.1:9443/ws/v2/consumer");
  // The environment belongs to the whole process, so later tests would otherwise see these
  // addresses.
  unsetenv("CORVANE_API_URL");
  unsetenv("CORVANE_QUEUE_URL");
}

}  // namespace
}  // namespace quillon::net
