// The web server over real sockets: curl over HTTP/1.1 and HTTP/2 (prior knowledge),
// h2load for many streams, raw sockets for slow, stalled, malformed and many clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "util/process.hpp"
#include "web_server_support.hpp"

using namespace quillon;
using namespace web_test;
using namespace std::chrono_literals;

namespace {

const std::vector<std::string> kHttp1 = {"--http1.1"};
const std::vector<std::string> kHttp2 = {"--http2-prior-knowledge"};

struct Protocol {
  const char* name;
  std::vector<std::string> args;
  const char* version;
};
const Protocol kProtocols[] = {{"HTTP/1.1", kHttp1, "1.1"}, {"HTTP/2", kHttp2, "2"}};

std::string file_data(std::string_view path) {
  for (const auto& f : web_server::embedded_files())
    if (f.path == path) return std::string(f.data);
  ADD_FAILURE() << "not in the embedded tree: " << path;
  return {};
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A plain request that must still be answered: the server is alive.
void expect_alive(TestServer& s) {
  for (const auto& p : kProtocols) {
    auto r = curl(s.url("/state"), p.args);
    EXPECT_EQ(r.status, 200u) << p.name << ": " << r.stderr_text;
    EXPECT_EQ(r.body, R"({"state":"offline"})") << p.name;
  }
}

}  // namespace

// Every path of the page's file list is in the tree.
TEST(WebServerHttp, EmbeddedTreeHoldsThePage) {
  const char* paths[] = {
      "index.html",
      "favicon.ico",
      "bg.png",
      "android-chrome-512x512.png",
      "cloud-icon.png",
      "corvane-os-logo.png",
      "vite.svg",
      "android-chrome-192x192.png",
      "assets/logo-dark-8060cbbc.png",
      "assets/index-113939c2.css",
      "assets/index-fa74370b.js",
      "assets/index-8cba49d7.js",
      "assets/index-46cdf029.js",
      "assets/cloud-icon-c81b28d2.svg",
      "assets/index-baefa99f.css",
      "assets/index-3b9d8aa6.js",
      "assets/index-a8ae0943.js",
      "assets/index-05039bb3.css",
      "assets/bg-7a158861.png",
      "assets/index-5f8861d3.css",
      "assets/index-7d86dc3e.js",
      "assets/index-2b032950.js",
      "assets/index-4ceb191d.js",
  };
  for (const auto* p : paths) EXPECT_FALSE(file_data(p).empty()) << p;
  EXPECT_EQ(web_server::embedded_files().size(), std::size(paths));  // nothing else (web/README.md stays out)
  EXPECT_EQ(file_data("bg.png"), file_data("assets/bg-7a158861.png"));
  const auto index = file_data("index.html");
  for (const auto* ref : {"/favicon.ico", "/assets/index-3b9d8aa6.js", "/assets/index-baefa99f.css"})
    EXPECT_NE(index.find(ref), std::string::npos) << ref;
  // Root files come before the assets directory.
  bool in_assets = false;
  for (const auto& f : web_server::embedded_files()) {
    if (f.path.starts_with("assets/")) {
      in_assets = true;
    } else {
      EXPECT_FALSE(in_assets) << f.path << " after an assets/ file";
    }
  }
}

TEST(WebServerHttp, RoutesOverBothProtocols) {
  TestServer s;
  const auto index = file_data("index.html");
  struct Case {
    const char* path;
    unsigned status;
    const char* type;  // "" for no Content-Type
    std::string body;
  } cases[] = {
      {"/", 200, "", index},
      {"/index.html", 200, "text/html", index},
      {"/state", 200, "", R"({"state":"offline"})"},
      {"/state?t=123", 200, "", R"({"state":"offline"})"},
      {"/apps", 200, "application/json", R"({"apps":{"deviceName":"Test Bench","list":[]}})"},
      {"/assets/index-3b9d8aa6.js", 200, "application/javascript", file_data("assets/index-3b9d8aa6.js")},
      {"/assets/index-baefa99f.css", 200, "text/css", file_data("assets/index-baefa99f.css")},
      {"/favicon.ico", 200, "application/octet-stream", file_data("favicon.ico")},
      {"/assets/cloud-icon-c81b28d2.svg", 200, "application/octet-stream", file_data("assets/cloud-icon-c81b28d2.svg")},
      {"/assets/bg-7a158861.png", 200, "image/png", file_data("assets/bg-7a158861.png")},
      {"/assets//bg-7a158861.png/", 200, "application/octet-stream", file_data("assets/bg-7a158861.png")},
      {"/state/", 404, "", "Not Found"},
      {"/index-3b9d8aa6.js", 404, "", "Not Found"},
      {"//", 404, "", "Not Found"},
      {"/assets/../index.html", 404, "", "Not Found"},
      {"/assets/./index-3b9d8aa6.js", 404, "", "Not Found"},
      {"/../../etc/passwd", 404, "", "Not Found"},
      {"/%2e%2e/%2e%2e/etc/passwd", 404, "", "Not Found"},
      {"/assets/%2e%2e/index.html", 404, "", "Not Found"},
      {"/..%2f..%2fetc%2fpasswd", 404, "", "Not Found"},
      {"/%2fetc%2fpasswd", 404, "", "Not Found"},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      auto r = curl(s.url(c.path), p.args);
      EXPECT_EQ(r.exit_status, 0) << p.name << " " << c.path << ": " << r.stderr_text;
      EXPECT_EQ(r.http_version, p.version) << p.name << " " << c.path;
      EXPECT_EQ(r.status, c.status) << p.name << " " << c.path;
      EXPECT_EQ(r.content_type, c.type) << p.name << " " << c.path;
      EXPECT_TRUE(r.body == c.body) << p.name << " " << c.path << ": body of " << r.body.size() << " bytes";
    }
  }
}

TEST(WebServerHttp, EveryEmbeddedFileByteExact) {
  TestServer s;
  for (const auto& p : kProtocols) {
    for (const auto& f : web_server::embedded_files()) {
      auto r = curl(s.url("/" + std::string(f.path)), p.args);
      EXPECT_EQ(r.status, 200u) << p.name << " " << f.path;
      EXPECT_TRUE(r.body == f.data) << p.name << " " << f.path;
    }
  }
}

TEST(WebServerHttp, MethodAndBodyDoNotMatter) {
  TestServer s;
  const auto dir = std::filesystem::temp_directory_path() / ("web-post-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto big = (dir / "big.bin").string();
  std::ofstream(big, std::ios::binary) << std::string(3 * 1024 * 1024, 'x');
  const auto get_apps = curl(s.url("/apps"));
  ASSERT_EQ(get_apps.status, 200u);

  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"POST form", {"-X", "POST", "--data", "a=1&b=2"}},
      {"POST 3 MB with Expect: 100-continue", {"--data-binary", "@" + big}},
      {"POST 3 MB chunked", {"--data-binary", "@" + big, "-H", "Transfer-Encoding: chunked"}},
      {"PUT", {"-X", "PUT", "--data", "{}"}},
      {"DELETE", {"-X", "DELETE"}},
      {"odd method", {"-X", "BREW"}},
  };
  for (const auto& p : kProtocols) {
    for (const auto& c : cases) {
      if (p.version == std::string("2") && std::string_view(c.what) == "POST 3 MB chunked") continue;
      auto r = curl(s.url("/apps"), with(p.args, c.args), 30);
      EXPECT_EQ(r.status, 200u) << p.name << " " << c.what << ": " << r.stderr_text;
      EXPECT_EQ(r.content_type, "application/json") << p.name << " " << c.what;
      EXPECT_EQ(r.body, get_apps.body) << p.name << " " << c.what;
    }
  }
  std::filesystem::remove_all(dir);
  expect_alive(s);
}

TEST(WebServerHttp, HeadSendsLengthWithoutBody) {
  TestServer s;
  const auto js = file_data("assets/index-3b9d8aa6.js");
  for (const auto& p : kProtocols) {
    auto r =
        util::run_process("curl", with(p.args, {"-sS", "--max-time", "10", "-I", s.url("/assets/index-3b9d8aa6.js")}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_status, 0) << p.name << ": " << r->err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r->out, m, std::regex("content-length: (\\d+)", std::regex::icase))) << r->out;
    EXPECT_EQ(std::stoul(m[1]), js.size()) << p.name;
  }
  expect_alive(s);
}

TEST(WebServerHttp, KeepAliveAndPipelining) {
  TestServer s;
  // curl reuses one connection for both transfers.
  auto r = util::run_process("curl", {"-sS", "--max-time", "10", "-o", "/dev/null", "-o", "/dev/null", "-w",
                                      "%{num_connects} ", s.url("/state"), s.url("/apps")});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "1 0 ");

  // Three requests in one write come back in order on one connection.
  RawClient c(s.port());
  ASSERT_TRUE(
      c.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n"
             "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(c.receive_response()), 200u);
  EXPECT_EQ(status_of(c.receive_response()), 404u);
  auto third = c.receive_response();
  EXPECT_EQ(status_of(third), 200u);
  EXPECT_TRUE(third.ends_with(file_data("favicon.ico")));

  // HTTP/1.0 without keep-alive: answered, then closed.
  RawClient old(s.port());
  ASSERT_TRUE(old.send("GET /state HTTP/1.0\r\n\r\n"));
  auto answer = old.receive(5s);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 200")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"state":"offline"})")) << answer;
}

// A request's header is at most 16 KiB: a path just under it is looked up; over it
// HTTP/1.1 answers 431 and HTTP/2 resets the stream (ENHANCE_YOUR_CALM).
TEST(WebServerHttp, LongPaths) {
  TestServer s;
  const std::string long_path = "/" + std::string(15 * 1024, 'a');
  for (const auto& p : kProtocols) {
    auto r = curl(s.url(long_path), p.args);
    EXPECT_EQ(r.status, 404u) << p.name << ": " << r.stderr_text;
    EXPECT_EQ(r.body, "Not Found") << p.name;
  }
  for (std::size_t size : {17u * 1024, 200u * 1024}) {
    const std::string huge_path = "/" + std::string(size, 'b');
    RawClient c(s.port());
    ASSERT_TRUE(c.send("GET " + huge_path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(status_of(c.receive_response()), 431u) << size;
    if (size > 64 * 1024) continue;  // too long for curl's command line
    auto h2 = curl(s.url(huge_path), kHttp2);
    EXPECT_EQ(h2.status, 0u) << size;
    EXPECT_NE(h2.stderr_text.find("ENHANCE_YOUR_CALM"), std::string::npos) << size << ": " << h2.stderr_text;
  }
  expect_alive(s);
}

TEST(WebServerHttp, MalformedInputIsRefusedAndTheServerGoesOn) {
  TestServer s;
  struct Case {
    const char* what;
    std::string bytes;
    unsigned status;  // 0: no answer
    bool closes;
  } cases[] = {
      {"binary garbage", std::string("\x00\x01\x02 junk\r\n\r\n", 12), 400, true},
      {"no HTTP version", "GET /\r\n\r\n", 400, true},
      {"bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, true},
      {"bad chunk size", "POST /apps HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
      {"preface then garbage frames",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x04\x09\x00\x00\x00\x00\x07garbage", 16),
       0, true},
      // Starts like the HTTP/2 preface but is an ordinary HTTP/1.1 request for "*".
      {"almost a preface", "PRI * HTTP/1.1\r\nHost: x\r\n\r\n", 404, false},
  };
  for (const auto& c : cases) {
    RawClient raw(s.port());
    ASSERT_TRUE(raw.send(c.bytes)) << c.what;
    if (c.status) {
      EXPECT_EQ(status_of(raw.receive_response()), c.status) << c.what;
    }
    EXPECT_EQ(raw.closed_by_peer(c.closes ? 5s : 300ms), c.closes) << c.what;
  }
  // A request of another version than HTTP/1.x is refused in HTTP/1.1 (the request parser
  // rejects it: 400; one it would pass on gets 505), never answered in its own version, and
  // the connection closes.
  for (std::string bytes : {"GET /state HTTP/9.9\r\nHost: x\r\n\r\n", "GET /state HTTP/2.0\r\n\r\n",
                            "POST /apps HTTP/0.9\r\nContent-Length: 3\r\n\r\nabc"}) {
    RawClient raw(s.port());
    ASSERT_TRUE(raw.send(bytes)) << bytes;
    const auto answer = raw.receive_response();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ") || answer.starts_with("HTTP/1.1 505 ")) << bytes << answer;
    EXPECT_TRUE(raw.closed_by_peer(5s)) << bytes;
  }
  expect_alive(s);
}

TEST(WebServerHttp, SlowClientDoesNotHoldOthersUp) {
  TestServer s;
  RawClient slow(s.port());
  const std::string request = "GET /state HTTP/1.1\r\nHost: device.local\r\nUser-Agent: slow\r\n\r\n";
  std::thread writer([&] {
    for (char ch : request) {
      if (!slow.send(std::string_view(&ch, 1))) return;
      std::this_thread::sleep_for(15ms);
    }
  });
  // While the slow header trickles in, other clients are answered.
  std::this_thread::sleep_for(100ms);
  for (int i = 0; i < 3; ++i) expect_alive(s);
  writer.join();
  auto answer = slow.receive_response();
  EXPECT_EQ(status_of(answer), 200u);
  EXPECT_TRUE(answer.ends_with(R"({"state":"offline"})"));
}

TEST(WebServerHttp, StalledAndIdleConnectionsAreClosed) {
  TestServer::Setup setup;
  setup.limits.request_timeout = 300ms;
  setup.limits.h2_idle_timeout = 300ms;
  setup.limits.body_timeout = 300ms;
  TestServer s(setup);
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"nothing sent", ""},
      {"half a request line", "GET /sta"},
      {"header never finished", "GET /state HTTP/1.1\r\nHost: x\r\n"},
      {"half the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
      {"body never sent", "POST /apps HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
      {"HTTP/2 session left idle",
       std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9)},
  };
  for (const auto& c : cases) {
    RawClient raw(s.port(), 5s);
    if (!c.bytes.empty()) {
      ASSERT_TRUE(raw.send(c.bytes)) << c.what;
    }
    EXPECT_TRUE(raw.closed_by_peer(5s)) << c.what;
  }
  // A keep-alive connection that goes quiet after an answer is closed too.
  RawClient keep(s.port());
  ASSERT_TRUE(keep.send("GET /state HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(status_of(keep.receive_response()), 200u);
  EXPECT_TRUE(keep.closed_by_peer(5s));
}

TEST(WebServerHttp, ManyConcurrentConnections) {
  TestServer s;
  constexpr int kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(s.port()));
  // All connected; now every one asks, alternating the two protocols' first bytes.
  for (int i = 0; i < kClients; ++i)
    ASSERT_TRUE(clients[i]->send(i % 3 == 0 ? "GET /apps HTTP/1.1\r\nHost: x\r\n\r\n"
                                            : "GET /assets/index-3b9d8aa6.js HTTP/1.1\r\nHost: x\r\n\r\n"));
  int answered = 0;
  for (auto& c : clients) answered += status_of(c->receive_response(10s)) == 200u;
  EXPECT_EQ(answered, kClients);
  expect_alive(s);
}

TEST(WebServerHttp, Http2ManyStreams) {
  TestServer s;
  struct Case {
    const char* path;
    const char* requests;
    const char* clients;
    const char* streams;
  } cases[] = {
      {"/state", "2000", "4", "100"},
      {"/assets/index-3b9d8aa6.js", "1000", "2", "100"},
      {"/apps", "300", "1", "4"},  // h2_apps_streams_per_connection: more are refused
      {"/nope", "200", "1", "50"},
  };
  for (const auto& c : cases) {
    auto r = util::run_process("timeout",
                               {"60", "h2load", "-n", c.requests, "-c", c.clients, "-m", c.streams, s.url(c.path)});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->exit_status, 0) << r->out << r->err;
    const std::string done =
        std::string("requests: ") + c.requests + " total, " + c.requests + " started, " + c.requests + " done";
    EXPECT_NE(r->out.find(done), std::string::npos) << c.path << "\n" << r->out;
    const std::string expected_codes = std::string_view(c.path) == "/nope"
                                           ? std::string("status codes: 0 2xx, 0 3xx, ") + c.requests + " 4xx"
                                           : std::string("status codes: ") + c.requests + " 2xx";
    EXPECT_NE(r->out.find(expected_codes), std::string::npos) << c.path << "\n" << r->out;
  }
  expect_alive(s);
}

TEST(WebServerHttp, ClientGoneWhileAnswering) {
  TestServer s;
  s.docker().list_delay = 400ms;
  for (const auto& p : kProtocols) {
    // The client gives up before the engine answers; the answer then has nowhere to go.
    std::vector<std::thread> quitters;
    for (int i = 0; i < 8; ++i)
      quitters.emplace_back([&] { (void)curl(s.url("/apps"), with(p.args, {"--max-time", "0.1"})); });
    for (auto& t : quitters) t.join();
  }
  // A loaded machine may end a quitter before its request is even sent; most get through.
  std::this_thread::sleep_for(600ms);
  EXPECT_GE(s.docker().list_calls, 1);
  EXPECT_LE(s.docker().list_calls, 16);
  s.docker().list_delay = 0ms;
  expect_alive(s);
  EXPECT_EQ(curl(s.url("/apps"), kHttp2).status, 200u);
}

TEST(WebServerHttp, PortTakenLogsAndReturns) {
  TestServer first;
  LogCapture logs;
  runtime::Runtime rt(1);
  web_server::WebServerOptions o;
  o.address = "127.0.0.1";
  o.port = first.port();
  web_server::WebServer second(parts::cc::make_mode_cell(), o);
  run_on(rt, second.start());  // returns instead of serving
  const auto lines = logs.messages_starting("ERROR", "Web server error: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("127.0.0.1:" + std::to_string(first.port())), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("in use"), std::string::npos) << lines[0];
  expect_alive(first);
}
