// A deployment is given up at its bound: an image pull that never ends (an engine double)
// is stopped, the build gets its failed line and status from the cloud double, and the
// deployment returns.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "channel_test_support.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "web_server_support.hpp"
#include "workdir_support.hpp"

using namespace channel_test;
namespace fs = std::filesystem;

namespace {

// An engine whose image pull never ends (an hour), unless it is cancelled.
class EndlessPull : public web_test::FakeDocker {
 public:
  std::atomic<bool> pull_started{false};
  std::atomic<bool> pull_cancelled{false};
  Task<docker::Result<void>> pull_image(std::string, docker::RegistryAuth) override {
    pull_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(asio::use_awaitable));
    pull_cancelled = ec == asio::error::operation_aborted;
    co_return docker::Result<void>{};
  }
};

}  // namespace

TEST(DeploymentBound, ADeploymentPastItsBoundIsGivenUpAndFailed) {
  ScopedWorkdir workdir{"bound-test"};
  Cloud cloud;
  Rt rt;
  Logs logs;
  auto engine = std::make_shared<EndlessPull>();
  parts::deploy::DeploymentService::Waits waits;
  waits.whole = 2s;
  parts::deploy::DeploymentService service(engine, waits, parts::deploy::ZipManager(workdir.programs()));

  parts::manifest::DeploymentManifest m;
  m.device_name = "Bench";
  m.build_id = "build-bound";
  m.registry = {"127.0.0.1:9/", "user", "password"};
  // The bundle fails at once (nothing listens there); the pull goes on.
  m.program = {unique_program_id("bound"), "Bound", "http://127.0.0.1:9/bundle.zip", "corvane/app:latest"};
  auto shared = make_shared_manager();
  auto flag = make_flag(true);
  const auto start = std::chrono::steady_clock::now();
  rt.run(service.deploy(m, shared, flag), 60s);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(engine->pull_started);
  EXPECT_TRUE(engine->pull_cancelled);  // the steps were stopped, not left running
  EXPECT_GE(took, 2s);
  EXPECT_TRUE(logs.has("ERROR", "Deployment build-bound given up: it did not finish within 2 s."));
  auto lines = cloud.requests("/agent/authenticated/builds/add-log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["json"]["buildLogType"], "error");
  EXPECT_EQ(lines.back()["json"]["message"], "[Agent] Deployment failed. It did not finish within 2 s.");
  EXPECT_EQ(cloud.requests("/agent/authenticated/builds/set-status/failed").size(), 1u);
  EXPECT_TRUE(cloud.requests("/agent/authenticated/builds/set-status/completed").empty());
}
