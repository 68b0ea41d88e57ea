// At start-up, a program container a deployment created and never started (a kill between
// the removal of the old container and the start of the new one) is started: only that one.
#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>

#include "channel_test_support.hpp"
#include "deploy_support.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "web_server_support.hpp"

using namespace channel_test;
namespace fs = std::filesystem;

namespace {

class RecordingStarts : public web_test::FakeDocker {
 public:
  Task<docker::Result<void>> start_container(std::string name) override {
    std::lock_guard lock(m_);
    started_.push_back(name);
    co_return docker::Result<void>{};
  }
  std::vector<std::string> started() {
    std::lock_guard lock(m_);
    return started_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> started_;
};

const std::map<std::string, std::string> kAppLabels = {
    {"cvn.app.isVisible", "true"}, {"cvn.app.appUrl", "none"}, {"cvn.app.appIcon", "none"}, {"cvn.app.appName", "App"}};

}  // namespace

TEST(StartCreatedPrograms, OnlyAProgramContainerCreatedAndNeverStartedWithItsFolder) {
  deploy_test::TempDir programs("restart-test");
  for (const char* folder : {"cut-short", "running", "exited", "no-labels"})
    fs::create_directories(programs.path() + "/" + folder);
  auto engine = std::make_shared<RecordingStarts>();
  auto make = [](std::string name, std::string state, std::optional<std::map<std::string, std::string>> labels) {
    auto c = web_test::container(std::move(name), std::move(labels));
    c.state = std::move(state);
    return c;
  };
  engine->containers = std::vector<docker::ContainerSummary>{
      make("cut-short", "created", kAppLabels),    // started
      make("running", "running", kAppLabels),      // runs already
      make("exited", "exited", kAppLabels),        // stopped on purpose
      make("no-labels", "created", std::nullopt),  // not made by a deployment
      make("no-folder", "created", kAppLabels),    // its bundle folder is gone
      make("..", "created", kAppLabels),           // not a program id
  };
  Rt rt;
  Logs logs;
  auto flag = make_flag(true);
  rt.run(parts::deploy::start_created_programs(engine, flag, programs.path()), 30s);
  EXPECT_EQ(engine->started(), std::vector<std::string>{"cut-short"});
  EXPECT_TRUE(
      logs.has("INFO", "Starting container cut-short: a deployment created it and was cut short before its start."));
  EXPECT_FALSE(flag->peek());  // cleared: the program's log is shipped from now on
}
