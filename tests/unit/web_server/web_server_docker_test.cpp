// "/apps" against the real Docker Engine: labelled containers, running and stopped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "source_root.hpp"
#include "util/process.hpp"
#include "web_server_support.hpp"
#include "world_process.hpp"

using namespace quillon;
using namespace web_test;

namespace {

std::string runner_image() {
  const char* image = std::getenv("TEST_IMAGE");
  return image && *image ? image : "127.0.0.1:5000/corvane/runner:latest";
}

// docker CLI with a time limit; the exit status and what it printed.
util::ProcessResult docker_cli(std::vector<std::string> args) { return test_support::docker_cli(60, std::move(args)); }

class WebServerDocker : public ::testing::Test {
 protected:
  void SetUp() override {
    auto error = test_support::ensure_test_world();
    ASSERT_TRUE(error.empty()) << error;
    prefix_ = "cvn-web-" + std::to_string(::getpid()) + "-";
  }
  void TearDown() override {
    for (const auto& n : names_) (void)docker_cli({"rm", "-f", n});
  }

  // Starts (or only creates) a container with the given labels; it sleeps until removed.
  void add(const std::string& suffix, const std::vector<std::pair<std::string, std::string>>& labels,
           bool start = true) {
    const auto name = prefix_ + suffix;
    names_.push_back(name);
    std::vector<std::string> args = {start ? "run" : "create", "--name", name, "--network", "none"};
    if (start) args.push_back("-d");
    for (const auto& [k, v] : labels) {
      args.push_back("--label");
      args.push_back(k + "=" + v);
    }
    args.insert(args.end(), {runner_image(), "sleep", "600"});
    auto r = docker_cli(args);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // Our entries of the "/apps" list, keyed by URL, in list order.
  std::vector<nlohmann::json> our_apps(TestServer& s, std::string* device_name = nullptr) {
    auto r = curl(s.url("/apps"), {}, 30);
    EXPECT_EQ(r.status, 200u) << r.body;
    auto doc = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << r.body;
    if (!doc.is_object()) return {};
    if (device_name) *device_name = doc["apps"]["deviceName"].get<std::string>();
    std::vector<nlohmann::json> ours;
    for (const auto& app : doc["apps"]["list"])
      if (app["appUrl"].get<std::string>().find(prefix_) != std::string::npos) ours.push_back(app);
    return ours;
  }

  std::string url(const std::string& suffix) const { return "http://127.0.0.1:9/" + prefix_ + suffix; }

  std::string prefix_;
  std::vector<std::string> names_;
};

}  // namespace

TEST_F(WebServerDocker, AppsFromRunningLabelledContainers) {
  const std::string icon =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGNgYPgPAAEDAQAIicLsAAAAAElFTkSuQmCC";
  add("visible", {{"cvn.app.appUrl", url("visible")},
                  {"cvn.app.isVisible", "true"},
                  {"cvn.app.appName", "Line Monitor"},
                  {"cvn.app.appIcon", icon}});
  add("hidden", {{"cvn.app.appUrl", "newtab=1;" + url("hidden")}, {"cvn.app.isVisible", "false"}});
  add("capital", {{"cvn.app.appUrl", url("capital")}, {"cvn.app.isVisible", "True"}});
  add("url-only", {{"cvn.app.appUrl", url("url-only")}});
  add("stopped", {{"cvn.app.appUrl", url("stopped")}, {"cvn.app.isVisible", "true"}}, /*start=*/false);

  TestServer::Setup setup;
  setup.real_docker = true;
  setup.device_name = "Workshop Gateway";
  TestServer s(setup);
  LogCapture logs;

  std::string device_name;
  auto apps = our_apps(s, &device_name);
  EXPECT_EQ(device_name, "Workshop Gateway");

  // The engine lists the newest container first; the document keeps its order.
  const std::vector<nlohmann::json> expected = {
      {{"appIcon", "none"}, {"appUrl", url("capital")}, {"isVisible", false}, {"name", "Unnamed"}},
      {{"appIcon", "none"}, {"appUrl", "newtab=1;" + url("hidden")}, {"isVisible", false}, {"name", "Unnamed"}},
      {{"appIcon", icon}, {"appUrl", url("visible")}, {"isVisible", true}, {"name", "Line Monitor"}},
  };
  EXPECT_EQ(apps, expected);

  // The container lacking "cvn.app.isVisible" is skipped and its labels logged.
  bool logged = false;
  for (const auto& line : logs.messages_starting("ERROR", "Container skipped due to missing required labels: "))
    logged = logged || line.find(url("url-only")) != std::string::npos;
  EXPECT_TRUE(logged);

  // A container that stops leaves the list at the next request.
  auto stop = docker_cli({"stop", "-t", "0", prefix_ + "visible"});
  ASSERT_EQ(stop.exit_status, 0) << stop.err;
  apps = our_apps(s);
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0]["appUrl"], url("capital"));
  EXPECT_EQ(apps[1]["appUrl"], "newtab=1;" + url("hidden"));
}
