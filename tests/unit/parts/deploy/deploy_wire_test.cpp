// What the deployment puts on the wire: the container body sent to the engine, the
// build-log and status bodies, and the program-state report (exact text, key order).
#include <gtest/gtest.h>

#include "parts/api/add_build_log.hpp"
#include "parts/cc/program_state.hpp"
#include "parts/deploy/deployment_service.hpp"

using namespace quillon;
using nlohmann::json;

namespace {

// The quotes in the program name show whether it is carried through unchanged into a label. The
// URL and icon are left to the caller, because absent and empty have to give different labels.
parts::manifest::DeploymentManifest manifest(std::optional<std::string> url, std::optional<std::string> icon) {
  parts::manifest::DeploymentManifest m;
  m.program.id = "prog-7";
  m.program.name = "Line \"Monitor\"";
  m.accessibility.is_visible_on_device_app_screen = true;
  m.accessibility.device_screen_app_url = std::move(url);
  m.accessibility.app_icon = std::move(icon);
  return m;
}

TEST(DeployWire, ContainerBodyWithAndWithoutHardRealtime) {
  const std::string bind = parts::deploy::bind_for("prog-7");
  EXPECT_EQ(bind, "/opt/corvane/programs/prog-7:/usr/src/app:rw");
  auto plain = parts::deploy::container_specification(manifest(std::nullopt, ""), "reg:5000/img:1", bind, false);
  // Compared as JSON values, so key order and spacing do not matter here, unlike in the text
  // comparisons below. The absent URL becomes the label "none", while the empty icon stays "".
  EXPECT_EQ(plain, json::parse(R"({
    "Image": "reg:5000/img:1",
    "Cmd": ["python", "-u", "./init.py"],
    "Labels": {"cvn.app.isVisible": "true", "cvn.app.appUrl": "none", "cvn.app.appIcon": "",
               "cvn.app.appName": "Line \"Monitor\""},
    "HostConfig": {"Binds": ["/opt/corvane/programs/prog-7:/usr/src/app:rw"], "NetworkMode": "host",
                   "RestartPolicy": {"Name": "always", "MaximumRetryCount": 0}, "Privileged": true}
  })"));
  // Hard real-time only puts "chrt -r 99" in front of the same command: round-robin scheduling at
  // the highest real-time priority on Linux. The absent icon now gives "none", and a given URL
  // passes through.
  auto rt = parts::deploy::container_specification(manifest("http://x/", std::nullopt), "i", bind, true);
  EXPECT_EQ(rt["Cmd"], json::parse(R"(["chrt", "-r", "99", "python", "-u", "./init.py"])"));
  EXPECT_EQ(rt["Labels"]["cvn.app.appUrl"], "http://x/");
  EXPECT_EQ(rt["Labels"]["cvn.app.appIcon"], "none");
}

TEST(DeployWire, BuildLogAndStatusBodies) {
  // The last argument picks the "info" or "error" type. The "[Agent] " prefix is added by the body
  // builder, so callers pass the bare message.
  EXPECT_EQ(parts::api::build_log_request_body("b-1", "Done.", false),
            R"({"buildId":"b-1","buildLogType":"info","message":"[Agent] Done."})");
  EXPECT_EQ(parts::api::build_log_request_body("b-1", "Deployment failed. x", true),
            R"({"buildId":"b-1","buildLogType":"error","message":"[Agent] Deployment failed. x"})");
  EXPECT_EQ(parts::api::build_status_change_body("b \"2\""), R"({"buildId":"b \"2\""})");
}

TEST(DeployWire, ProgramStateReportKeepsKeyOrderAndNulls) {
  parts::cc::ProgramOverviewResponse r;
  r.programs.push_back({"a", "A", "running", 1700000000});
  r.programs.push_back({"b", "B", "not-deployed", std::nullopt});
  // Compared as text because order counts: a default nlohmann object sorts its keys and would put
  // createdAt first. A missing creation time is written as null, not left out.
  EXPECT_EQ(r.to_json_text(), R"({"programs":[{"id":"a","name":"A","state":"running","createdAt":1700000000},)"
                              R"({"id":"b","name":"B","state":"not-deployed","createdAt":null}]})");
  // No programs must still give an empty array, not null or a missing key.
  EXPECT_EQ(parts::cc::ProgramOverviewResponse{}.to_json_text(), R"({"programs":[]})");
}

}  // namespace
