// The web server's routing, app labels, content types and the apps document,
// through WebServer::handle_request (no sockets involved).
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "web_server_support.hpp"

using namespace quillon;
using namespace web_test;
using web_server::AppInfo;
using web_server::EmbeddedFile;
using web_server::Request;
using web_server::Response;
using Labels = std::map<std::string, std::string>;

namespace {

// A small tree in the embedded layout: root files, then assets/.
const EmbeddedFile kTree[] = {
    {"index.html", "<!doctype html><title>Corvane OS</title>\xff<div id=\"root\"></div>"},
    {"favicon.ico", "ICO"},
    {"data.json", "{}"},
    {"assets/app.js", "console.log(1)"},
    {"assets/style.css", "body{}"},
    {"assets/pic.png", "PNG"},
};
// Holds a file but no index.html, so a request for "/" has nothing to serve.
const EmbeddedFile kTreeWithoutIndex[] = {{"favicon.ico", "ICO"}};

// Builds the request, hands it to handle_request and runs the resulting task on the server's own
// runtime until the Response is there, so the tests can be written as plain sequential code.
Response get(TestServer& s, std::string target, std::string method = "GET") {
  return run_on(s.rt(), s.server().handle_request(Request{std::move(method), std::move(target)}));
}

}  // namespace

// Both cvn.app.appUrl and cvn.app.isVisible must be present, or the result is nullopt. Presence is
// what counts: an empty url is still an app. A missing icon becomes "none" and a missing name
// "Unnamed", while a name given as "" stays empty. Visibility is true for the exact text "true";
// "True" and " true" yield a hidden app, not a rejected one.
TEST(WebServerLabels, ParseAppLabels) {
  struct Case {
    const char* what;
    Labels labels;
    // nullopt means the labels describe no app. The AppInfo rows are positional: icon, url,
    // visibility, name.
    std::optional<AppInfo> expected;
  } cases[] = {
      {"empty map", {}, std::nullopt},
      {"unrelated labels only", {{"maintainer", "x"}}, std::nullopt},
      {"url without visibility", {{"cvn.app.appUrl", "http://a"}}, std::nullopt},
      {"visibility without url", {{"cvn.app.isVisible", "true"}}, std::nullopt},
      {"required only: defaults",
       {{"cvn.app.appUrl", "http://a"}, {"cvn.app.isVisible", "true"}},
       AppInfo{"none", "http://a", true, "Unnamed"}},
      {"all labels",
       {{"cvn.app.appUrl", "newtab=1;http://b"},
        {"cvn.app.isVisible", "true"},
        {"cvn.app.appName", "Camera"},
        {"cvn.app.appIcon", "iVBORw0KGgo="}},
       AppInfo{"iVBORw0KGgo=", "newtab=1;http://b", true, "Camera"}},
      {"false hides",
       {{"cvn.app.appUrl", "u"}, {"cvn.app.isVisible", "false"}},
       AppInfo{"none", "u", false, "Unnamed"}},
      {"True is not true",
       {{"cvn.app.appUrl", "u"}, {"cvn.app.isVisible", "True"}},
       AppInfo{"none", "u", false, "Unnamed"}},
      {"padded true is not true",
       {{"cvn.app.appUrl", "u"}, {"cvn.app.isVisible", " true"}},
       AppInfo{"none", "u", false, "Unnamed"}},
      {"empty url and name are kept",
       {{"cvn.app.appUrl", ""}, {"cvn.app.isVisible", "true"}, {"cvn.app.appName", ""}},
       AppInfo{"none", "", true, ""}},
      {"key case matters", {{"cvn.app.appurl", "u"}, {"cvn.app.isVisible", "true"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(web_server::parse_app_labels(c.labels), c.expected) << c.what;
}

// The text after the last dot decides, compared case-sensitively: "/a.min.js" counts as js,
// "/archive.tar.gz" as gz, which has no type of its own. Whatever is not recognised, including
// svg, ico, upper-case extensions and a path ending in a slash, falls back to
// application/octet-stream.
TEST(WebServerStatic, ContentTypeFromLastExtension) {
  struct Case {
    const char* path;
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-baefa99f.css", "text/css"},
      {"/assets/index-3b9d8aa6.js", "application/javascript"},
      {"/a.min.js", "application/javascript"},
      {"/cloud-icon.png", "image/png"},
      {"/photo.jpg", "image/jpeg"},
      {"/photo.jpeg", "image/jpeg"},
      {"/data.json", "application/json"},
      {"/vite.svg", "application/octet-stream"},
      {"/favicon.ico", "application/octet-stream"},
      {"/INDEX.HTML", "application/octet-stream"},
      {"/archive.tar.gz", "application/octet-stream"},
      {"/noextension", "application/octet-stream"},
      {"/assets/app.js/", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_server::content_type_for(c.path), c.type) << c.path;
}

// The path ends at the first "?" or "#", so a slash inside a query does not count: "/a?b/c" gives
// "/a". For an absolute target the scheme and host are dropped, and an empty remainder becomes
// "/". Doubled slashes are kept here; the tree lookup is what tolerates them.
TEST(WebServerStatic, RequestPathOfTarget) {
  struct Case {
    const char* target;
    const char* path;
  } cases[] = {
      {"/", "/"},
      {"/state?x=1", "/state"},
      {"/apps?", "/apps"},
      {"/a?b/c", "/a"},
      {"/a#frag", "/a"},
      {"/assets//x.js", "/assets//x.js"},
      {"http://device.local/apps?x=1", "/apps"},
      {"http://device.local", "/"},
      {"http://device.local?x", "/"},
      {"*", "*"},
  };
  for (const auto& c : cases) EXPECT_EQ(web_server::request_path(c.target), c.path) << c.target;
}

// Paths match component by component with empty components ignored, so leading, doubled and
// trailing slashes make no difference. Everything else is literal: "." and ".." are not resolved,
// percent escapes are not decoded, a backslash is no separator and case matters. A directory such
// as "assets" is not a file and is not found.
TEST(WebServerStatic, TreeLookupIsComponentWise) {
  web_server::FileTree tree(kTree);
  struct Case {
    const char* path;
    const char* found;  // nullptr: not found
  } cases[] = {
      {"index.html", "index.html"},
      {"assets/app.js", "assets/app.js"},
      {"assets//app.js", "assets/app.js"},
      {"/assets/app.js", "assets/app.js"},
      {"assets/app.js/", "assets/app.js"},
      {"assets/app.js//", "assets/app.js"},
      {"app.js", nullptr},
      {"assets", nullptr},
      {"assets/", nullptr},
      {"", nullptr},
      {"/", nullptr},
      {"assets/../index.html", nullptr},
      {"./index.html", nullptr},
      {"assets/./app.js", nullptr},
      {"../index.html", nullptr},
      {"%2e%2e/index.html", nullptr},
      {"assets/%2e%2e/index.html", nullptr},
      {"assets\\app.js", nullptr},
      {"ASSETS/app.js", nullptr},
  };
  for (const auto& c : cases) {
    const auto* f = tree.find(c.path);
    if (c.found) {
      // Fatal, unlike the other checks, because the next line dereferences f.
      ASSERT_NE(f, nullptr) << c.path;
      // The entry carries its path as stored in the tree, not as asked for: "assets//app.js" comes
      // back as "assets/app.js".
      EXPECT_EQ(f->path, c.found) << c.path;
    } else {
      EXPECT_EQ(f, nullptr) << c.path;
    }
  }
}

// The method never changes the answer: POST, DELETE and HEAD rows get the same status and body a
// GET would. The routes match exactly after the query is cut, so "/state/" and "/apps/state" fall
// through to the file lookup and end as 404. One leading slash is removed before that lookup,
// which is why "//" is logged as "/" and "//assets/pic.png" still finds its file.
TEST(WebServerRoutes, AnswersByPathOnly) {
  TestServer::Setup setup;
  setup.files = std::span<const EmbeddedFile>(kTree);
  setup.limits.not_found_lines_per_second = 100;  // every line below is written
  TestServer s(setup);
  LogCapture logs;
  // The page served for "/" is text: the stray \xff byte in kTree[0] turns into U+FFFD, the three
  // bytes EF BF BD. "/index.html" goes through the file lookup instead and returns the bytes
  // unchanged, with a content type.
  const std::string index_text = "<!doctype html><title>Corvane OS</title>\xEF\xBF\xBD<div id=\"root\"></div>";
  struct Case {
    const char* target;
    const char* method;
    unsigned status;
    std::optional<std::string_view> type;
    std::string body;
    const char* logged;  // the error line, or nullptr for none
  } cases[] = {
      {"/", "GET", 200, std::nullopt, index_text, nullptr},
      {"/?x=1", "POST", 200, std::nullopt, index_text, nullptr},
      {"/index.html", "GET", 200, "text/html", std::string(kTree[0].data), nullptr},
      {"/state", "GET", 200, std::nullopt, R"({"state":"offline"})", nullptr},
      {"/state?probe=1", "DELETE", 200, std::nullopt, R"({"state":"offline"})", nullptr},
      {"http://device/state", "GET", 200, std::nullopt, R"({"state":"offline"})", nullptr},
      {"/assets/app.js", "GET", 200, "application/javascript", "console.log(1)", nullptr},
      {"/assets//style.css", "GET", 200, "text/css", "body{}", nullptr},
      {"//assets/pic.png", "GET", 200, "image/png", "PNG", nullptr},
      {"/favicon.ico", "HEAD", 200, "application/octet-stream", "ICO", nullptr},
      {"/data.json", "GET", 200, "application/json", "{}", nullptr},
      {"/state/", "GET", 404, std::nullopt, "Not Found", "File not found: state/"},
      {"/apps/", "GET", 404, std::nullopt, "Not Found", "File not found: apps/"},
      {"/apps/state", "GET", 404, std::nullopt, "Not Found", "File not found: apps/state"},
      {"/app.js", "GET", 404, std::nullopt, "Not Found", "File not found: app.js"},
      {"//", "GET", 404, std::nullopt, "Not Found", "File not found: /"},
      {"/assets/../index.html", "GET", 404, std::nullopt, "Not Found", "File not found: assets/../index.html"},
      {"/%2e%2e/index.html", "GET", 404, std::nullopt, "Not Found", "File not found: %2e%2e/index.html"},
  };
  for (const auto& c : cases) {
    // One capture spans all rows, so the count taken before the request marks where this row's own
    // error lines begin.
    const auto before = logs.messages_starting("ERROR", "").size();
    auto r = get(s, c.target, c.method);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.content_type, c.type) << c.target;
    EXPECT_EQ(r.body(), c.body) << c.target;
    auto errors = logs.messages_starting("ERROR", "");
    errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
    if (c.logged) {
      // Comparing the whole vector also rules out a second error line for the same request.
      EXPECT_EQ(errors, std::vector<std::string>{c.logged}) << c.target;
    } else {
      EXPECT_TRUE(errors.empty()) << c.target;
    }
  }
  EXPECT_EQ(s.docker().list_calls, 0) << "only /apps asks the Docker Engine";
}

// Requests go to one server while the mode changes between them, so an answer kept from an earlier
// request would fail. Autonomous is reported as offline, just like the initial mode.
TEST(WebServerRoutes, StateFollowsTheModeCell) {
  TestServer s;
  EXPECT_EQ(get(s, "/state").body(), R"({"state":"offline"})");
  s.set_mode(parts::cc::ConnectionMode::Online);
  EXPECT_EQ(get(s, "/state").body(), R"({"state":"online"})");
  s.set_mode(parts::cc::ConnectionMode::Autonomous);
  EXPECT_EQ(get(s, "/state").body(), R"({"state":"offline"})");
}

TEST(WebServerRoutes, StateAnswersWhileALongStepHoldsTheModeCell) {
  // A command being handled (a deployment, say) holds the mode cell's lock throughout.
  TestServer s;
  // Online differs from the initial "offline", so the answer below cannot come from a default used
  // when the lock is busy.
  s.set_mode(parts::cc::ConnectionMode::Online);
  using Held = runtime::Locked<parts::cc::ConnectionMode>::Ref;
  // The guard has to outlive the coroutine that takes it, so it is stored in a slot shared with
  // the test.
  auto held = std::make_shared<std::optional<Held>>();
  // The cell and the slot are passed as parameters, which are copied into the coroutine frame;
  // captures would live in the temporary lambda object instead.
  run_on(s.rt(), [](parts::cc::ModeCell mode, std::shared_ptr<std::optional<Held>> out) -> Task<void> {
    out->emplace(co_await mode->lock());
  }(s.mode(), held));
  // If the handler waited for the lock, this call could not finish, since the guard is released
  // only on the next line.
  EXPECT_EQ(get(s, "/state").body(), R"({"state":"online"})");
  held->reset();
}

// A missing index for "/" is a 500, not the 404 other missing files get. The client sees a generic
// text and the cause goes to the log.
TEST(WebServerRoutes, MissingIndexIsAnInternalError) {
  TestServer::Setup setup;
  setup.files = std::span<const EmbeddedFile>(kTreeWithoutIndex);
  TestServer s(setup);
  LogCapture logs;
  auto r = get(s, "/");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body(), "Internal Server Error");
  EXPECT_FALSE(r.content_type);
  EXPECT_TRUE(logs.contains("ERROR", "Error reading index.html"));
}

TEST(WebServerApps, DocumentFromRunningContainerLabels) {
  TestServer::Setup setup;
  // The quotes check that the device name is escaped in the JSON.
  setup.device_name = "Lobby \"Panel\"";
  TestServer s(setup);
  LogCapture logs;
  s.docker().containers = std::vector<docker::ContainerSummary>{
      container("web", Labels{{"cvn.app.appUrl", "http://10.0.0.5:8080/"},
                              {"cvn.app.isVisible", "true"},
                              {"cvn.app.appName", "Line Monitor"},
                              {"cvn.app.appIcon", "iVBORw0KGgo="},
                              {"com.example.other", "x"}}),
      container("no-labels", std::nullopt),
      container("hidden", Labels{{"cvn.app.appUrl", "newtab=1;http://h/"}, {"cvn.app.isVisible", "True"}}),
      container("url-only", Labels{{"cvn.app.appUrl", "http://u/"}}),
      container("empty", Labels{}),
  };
  // Two names show that the skip message prints the full list as a JSON array.
  s.docker().containers->at(1).names = {"/no-labels", "/alias"};

  auto r = get(s, "/apps", "POST");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.content_type, std::optional<std::string_view>("application/json"));
  // Sorted keys at every level, compact, list in the engine's order.
  EXPECT_EQ(r.body(),
            R"({"apps":{"deviceName":"Lobby \"Panel\"","list":[)"
            R"({"appIcon":"iVBORw0KGgo=","appUrl":"http://10.0.0.5:8080/","isVisible":true,"name":"Line Monitor"},)"
            R"({"appIcon":"none","appUrl":"newtab=1;http://h/","isVisible":false,"name":"Unnamed"}]}})");
  EXPECT_FALSE(s.docker().last_list_all) << "only running containers are listed";

  // The "hidden" container is absent here: its "True" makes it invisible, yet it is still listed
  // in the document. Absent labels and an empty label map get different messages, and the lines
  // follow the order of the containers.
  EXPECT_EQ(logs.messages_starting("ERROR", "Container skipped"),
            (std::vector<std::string>{
                R"(Container skipped (no labels): ["/no-labels","/alias"])",
                R"(Container skipped due to missing required labels: {"cvn.app.appUrl":"http://u/"})",
                R"(Container skipped due to missing required labels: {})",
            }));

  // Read afresh: a GET right after answers the same document.
  EXPECT_EQ(get(s, "/apps").body(), r.body());
  // Two requests, two listings: the document is not cached between them.
  EXPECT_EQ(s.docker().list_calls, 2);
}

// Without a device name the document says "Corvane", and having no containers is a normal 200 with
// an empty list, not an error.
TEST(WebServerApps, DeviceNameFallbackAndEmptyList) {
  TestServer::Setup setup;
  setup.device_name = std::nullopt;
  TestServer s(setup);
  auto r = get(s, "/apps");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body(), R"({"apps":{"deviceName":"Corvane","list":[]}})");
}

// Connecting, listing and serializing can each fail, and the client gets the same 500 and text for
// all three. The log prefix is what tells them apart.
TEST(WebServerApps, FailuresAnswer500AndAreLogged) {
  struct Case {
    const char* what;
    // Runs on the Setup before the TestServer is built from it.
    std::function<void(TestServer::Setup&)> arrange;
    const char* logged_prefix;
  } cases[] = {
      {"no Docker client", [](TestServer::Setup& st) { st.docker_connect_error = "unsupported DOCKER_HOST"; },
       "Failed to connect to Docker: "},
      {"listing fails",
       [](TestServer::Setup& st) {
         st.docker->containers = unexpected(docker::DockerError{500, "engine on fire"});
       },
       "Failed to list containers: "},
      {"labels that cannot be written as JSON",
       [](TestServer::Setup& st) {
         // Both required labels are present, so the container passes label parsing. The failure
         // comes later, when the JSON library refuses to write the byte \xFF, which is not valid
         // UTF-8.
         st.docker->containers = std::vector<docker::ContainerSummary>{
             container("bad", Labels{{"cvn.app.appUrl", "http://\xFF/"}, {"cvn.app.isVisible", "true"}})};
       },
       "Failed to serialize app info: "},
  };
  for (const auto& c : cases) {
    // Setup, server and log capture are new for each row, so one failure cannot leak into the next
    // or add to its count of log lines.
    TestServer::Setup setup;
    c.arrange(setup);
    TestServer s(setup);
    LogCapture logs;
    auto r = get(s, "/apps");
    EXPECT_EQ(r.status, 500u) << c.what;
    EXPECT_EQ(r.body(), "Failed to fetch app info") << c.what;
    EXPECT_FALSE(r.content_type) << c.what;
    EXPECT_EQ(logs.messages_starting("ERROR", c.logged_prefix).size(), 1u) << c.what;
  }
}
