// A deployment is given up only when none of its steps moved for the no-progress limit: a
// stalled step ends it (its steps cancelled, the build failed), a slow one that moves does not.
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

// An engine whose image pull takes `length` unless it is cancelled.
class SlowPull : public web_test::FakeDocker {
 public:
  explicit SlowPull(std::chrono::milliseconds length) : length_(length) {}
  std::atomic<bool> pull_started{false};
  std::atomic<bool> pull_cancelled{false};
  std::atomic<bool> pull_finished{false};
  Task<docker::Result<void>> pull_image(std::string, docker::RegistryAuth) override {
    pull_started = true;
    asio::steady_timer timer(co_await asio::this_coro::executor, length_);
    auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(asio::use_awaitable));
    pull_cancelled = ec == asio::error::operation_aborted;
    pull_finished = !ec;
    co_return docker::Result<void>{};
  }

 private:
  std::chrono::milliseconds length_;
};

parts::manifest::DeploymentManifest manifest_for(const std::string& build_id) {
  parts::manifest::DeploymentManifest m;
  m.device_name = "Bench";
  m.build_id = build_id;
  m.registry = {"127.0.0.1:9/", "user", "password"};
  // The bundle fails at once (nothing listens there); the pull goes on.
  m.program = {unique_program_id("bound"), "Bound", "http://127.0.0.1:9/bundle.zip", "corvane/app:latest"};
  return m;
}

}  // namespace

TEST(DeploymentBound, GivenUpOnlyAfterTheLimitWithoutProgress) {
  using parts::deploy::no_progress_for;
  using Clock = parts::deploy::StepProgress::Clock;
  const auto t0 = Clock::now();
  const auto limit = std::chrono::milliseconds(parts::deploy::kNoProgressLimit);
  struct Case {
    const char* what;
    Clock::duration since_last;
    bool self_bounded_running;
    bool given_up;
  };
  const std::vector<Case> cases = {
      {"just moved", Clock::duration::zero(), false, false},
      {"a moment before the limit", limit - 1ms, false, false},
      {"at the limit", limit, false, true},
      {"long past the limit", limit * 6, false, true},
      {"past the limit while the pull runs", limit * 6, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_progress_for(t0, t0 + c.since_last, c.self_bounded_running, limit), c.given_up) << c.what;
  EXPECT_EQ(parts::deploy::kNoProgressLimit, std::chrono::minutes(10));
}

TEST(DeploymentBound, AStalledStepIsGivenUpAndTheBuildFailed) {
  ScopedWorkdir workdir{"bound-test"};
  Cloud cloud;
  Rt rt;
  Logs logs;
  // The first build-log line is never answered within the limit (its own deadline is 60 s).
  cloud.script({{"method", "POST"}, {"path", "/agent/authenticated/builds/add-log"}, {"hang", true}, {"count", 1}});
  auto engine = std::make_shared<SlowPull>(std::chrono::hours(1));
  parts::deploy::DeploymentService::Waits waits;
  waits.no_progress = 2s;
  parts::deploy::DeploymentService service(engine, waits, parts::deploy::ZipManager(workdir.programs()));
  auto shared = make_shared_manager();
  auto flag = make_flag(true);
  const auto start = std::chrono::steady_clock::now();
  rt.run(service.deploy(manifest_for("build-stalled"), shared, flag), 60s);
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 2s);
  EXPECT_FALSE(engine->pull_started);  // the steps after the stalled one never ran
  EXPECT_TRUE(logs.has("ERROR", "Deployment build-stalled given up: none of its steps made progress for 2 s."));
  auto lines = cloud.requests("/agent/authenticated/builds/add-log");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["json"]["buildLogType"], "error");
  EXPECT_EQ(lines.back()["json"]["message"], "[Agent] Deployment failed. None of its steps made progress for 2 s.");
  EXPECT_EQ(cloud.requests("/agent/authenticated/builds/set-status/failed").size(), 1u);
}

TEST(DeploymentBound, ASlowStepThatMovesIsNotGivenUp) {
  ScopedWorkdir workdir{"bound-test"};
  Cloud cloud;
  Rt rt;
  Logs logs;
  // The pull alone takes three times the limit; it bounds its own stalls, so it moves. The
  // limit leaves room for the other steps' cloud calls on a slow machine (under emulation a
  // TLS handshake takes a second).
  auto engine = std::make_shared<SlowPull>(15s);
  parts::deploy::DeploymentService::Waits waits;
  waits.no_progress = 5s;
  parts::deploy::DeploymentService service(engine, waits, parts::deploy::ZipManager(workdir.programs()));
  auto shared = make_shared_manager();
  auto flag = make_flag(true);
  rt.run(service.deploy(manifest_for("build-slow"), shared, flag), 60s);

  EXPECT_TRUE(engine->pull_finished);
  EXPECT_FALSE(engine->pull_cancelled);
  EXPECT_EQ(logs.count_prefix("ERROR", "Deployment build-slow given up"), 0u);
  auto lines = cloud.requests("/agent/authenticated/builds/add-log");
  ASSERT_FALSE(lines.empty());
  // It ended at its own failure: the bundle could not be fetched.
  EXPECT_EQ(lines.back()["json"]["message"],
            "[Agent] Deployment failed. Could not perform un-bundle step successfully.");
}
