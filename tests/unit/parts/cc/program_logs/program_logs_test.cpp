// The program-logs supervisor and task: start while online, restart on a cleared flag,
// stop while autonomous; tailers only for programs whose container exists.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "channel_test_support.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/program_logs/program_logs.hpp"
#include "workdir_support.hpp"

namespace {

using namespace channel_test;
using channel_manager::ChannelGrant;
using parts::cc::ConnectionMode;
namespace fs = std::filesystem;

class ProgramLogsSupervisor : public ::testing::Test {
 protected:
  ScopedWorkdir workdir{"program-logs-test"};
  Cloud cloud;
  Rt rt;
  Logs logs;
  channel_manager::SharedChannelManager shared = make_shared_manager();
  parts::cc::ModeCell mode = runtime::make_shared_locked<ConnectionMode>(ConnectionMode::Online);
  parts::cc::ProgramLogsFlag flag = make_flag(true);
  std::future<void> supervisor;

  void start_supervisor() { supervisor = rt.start(parts::cc::cc_handler::program_logs_supervisor(mode, shared, flag)); }
  std::size_t starts() {
    return logs.count("INFO", "Starting fetching and sending program logs for any active program channels.");
  }
  std::size_t stops() { return logs.count("INFO", "Stopped fetching and sending program logs."); }
  void set_flag(bool v) { rt.run(flag->set(v)); }
  bool flag_value() { return rt.run(flag->get()); }
  void set_mode(ConnectionMode m) { rt.run(mode->set(m)); }
};

TEST_F(ProgramLogsSupervisor, RestartsOnAClearedFlagAndStopsWhileAutonomous) {
  cloud.set_programs(json::array());
  start_supervisor();
  ASSERT_TRUE(eventually([&] { return starts() == 1; }));
  EXPECT_TRUE(flag_value());

  // A cleared flag: stop, then a fresh task, and the flag reads true again.
  set_flag(false);
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  EXPECT_TRUE(flag_value());
  EXPECT_EQ(logs.count("DEBUG",
                       "Sent shutdown signal to program logs task to refresh the logs for any deployment, stopping or "
                       "starting of programs"),
            1u);
  EXPECT_EQ(logs.count("DEBUG", "Shutdown signal received for program logs, exiting."), 1u);
  EXPECT_EQ(logs.count("DEBUG", "Program logs task stopped gracefully and will be restarted."), 1u);
  EXPECT_EQ(stops(), 1u);

  // Autonomous: stopped, and nothing starts, whatever the flag says.
  set_mode(ConnectionMode::Autonomous);
  // The stop waits for the task's start-up calls (engine, cloud) to be cancelled: on a
  // loaded machine that can take a while, so the bound here is wide.
  ASSERT_TRUE(eventually([&] { return logs.has("DEBUG", "Program logs task stopped gracefully."); }, 60s));
  EXPECT_TRUE(logs.has("DEBUG", "Sent shutdown signal to program logs task."));
  set_flag(false);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), 2u);
  EXPECT_FALSE(flag_value());

  // Online again: a task starts at once.
  set_mode(ConnectionMode::Online);
  ASSERT_TRUE(eventually([&] { return starts() == 3; }));
  EXPECT_TRUE(flag_value());
  EXPECT_TRUE(logs.messages("ERROR").empty());
}

// Two failed starts (the cloud refuses the program list), then one that works: each end
// is noticed at once and followed by a start after 5 s, then 10 s.
TEST_F(ProgramLogsSupervisor, TaskThatEndedByItselfStartsAgainAfterADoublingBackoff) {
  cloud.set_programs(json::array());
  cloud.script(
      {{"method", "GET"}, {"path", "/agent/authenticated/programs"}, {"status", 503}, {"text", "down"}, {"count", 2}});
  start_supervisor();
  ASSERT_TRUE(eventually([&] { return starts() == 3; }, 60s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(starts(), 3u);
  EXPECT_EQ(logs.count("ERROR", "Could not get remote state, so didn't start program logging."), 2u);
  EXPECT_EQ(logs.count("DEBUG", "Program logs task ended by itself and will be restarted in 5 s."), 1u);
  EXPECT_EQ(logs.count("DEBUG", "Program logs task ended by itself and will be restarted in 10 s."), 1u);
  EXPECT_EQ(logs.count_prefix("DEBUG", "Sent shutdown signal"), 0u);
  EXPECT_TRUE(flag_value());
}

// A cleared flag during the back-off starts a task at once, and the back-off then starts
// no second one.
TEST_F(ProgramLogsSupervisor, AClearedFlagDuringTheBackoffStartsOneTask) {
  cloud.set_programs(json::array());
  cloud.script(
      {{"method", "GET"}, {"path", "/agent/authenticated/programs"}, {"status", 500}, {"text", "down"}, {"count", 1}});
  start_supervisor();
  ASSERT_TRUE(
      eventually([&] { return logs.has("DEBUG", "Program logs task ended by itself and will be restarted in 5 s."); }));
  set_flag(false);
  ASSERT_TRUE(eventually([&] { return starts() == 2; }));
  std::this_thread::sleep_for(6s);  // past the back-off
  EXPECT_EQ(starts(), 2u);
  EXPECT_EQ(stops(), 0u);
  EXPECT_TRUE(flag_value());
}

TEST_F(ProgramLogsSupervisor, TailsOnlyProgramsWhoseContainerRuns) {
  ensure_docker_world();
  auto running_id = unique_program_id("run");
  auto missing_id = unique_program_id("nocontainer");
  auto stopped_id = unique_program_id("stopped");
  PositionsCleanup c1(running_id), c2(missing_id), c3(stopped_id);
  Container running(running_id, {}, "i=0; while true; do i=$((i+1)); echo \"tick $i\"; sleep 0.2; done");
  Container stopped(stopped_id, {}, "echo 'already done'");
  ASSERT_TRUE(eventually([&] { return docker_cli({"inspect", "-f", "{{.State.Running}}", stopped_id}) == "false\n"; }));

  for (const auto& id : {running_id, missing_id, stopped_id}) {
    auto g = cloud.program_grant(id);
    ChannelGrant grant{g["url"], g["channelName"], {"program-log-channel", id}};
    auto added = rt.run([](channel_manager::SharedChannelManager m, ChannelGrant g) -> Task<bool> {
      auto manager = co_await m->lock();
      co_return static_cast<bool>(co_await manager->add_managed_channel(g, make_flag()));
    }(shared, grant));
    ASSERT_TRUE(added);
  }
  cloud.set_programs(json::array({{{"id", missing_id}, {"name", "M"}, {"hardRealtime", false}},
                                  {{"id", stopped_id}, {"name", "S"}, {"hardRealtime", false}},
                                  {{"id", running_id}, {"name", "R"}, {"hardRealtime", false}}}));
  start_supervisor();
  EXPECT_TRUE(eventually([&] { return cloud.channel_messages("program-log-channel-" + running_id).size() >= 3; }, 20s));
  EXPECT_TRUE(cloud.channel_messages("program-log-channel-" + stopped_id).empty());
  EXPECT_TRUE(cloud.channel_messages("program-log-channel-" + missing_id).empty());

  // Autonomous: shipping stops.
  set_mode(ConnectionMode::Autonomous);
  // The stop waits for the task's start-up calls (engine, cloud) to be cancelled: on a
  // loaded machine that can take a while, so the bound here is wide.
  ASSERT_TRUE(eventually([&] { return logs.has("DEBUG", "Program logs task stopped gracefully."); }, 60s));
  ASSERT_TRUE(eventually([&] { return logs.has("DEBUG", "Cancellation signal received for program logs."); }));
  std::this_thread::sleep_for(1500ms);  // a batch in flight may still land
  auto shipped = cloud.channel_messages("program-log-channel-" + running_id).size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(cloud.channel_messages("program-log-channel-" + running_id).size(), shipped);
}

// A tailer that could not reach the engine is tried again after a back-off, without a
// restart of log shipping: here the engine's socket appears only after the first try.
TEST_F(ProgramLogsSupervisor, ATailerThatCouldNotReachTheEngineIsTriedAgain) {
  ensure_docker_world();
  auto id = unique_program_id("retry");
  PositionsCleanup cleanup(id);
  Container running(id, {}, "i=0; while true; do i=$((i+1)); echo \"tick $i\"; sleep 0.2; done");
  auto g = cloud.program_grant(id);
  ChannelGrant grant{g["url"], g["channelName"], {"program-log-channel", id}};
  ASSERT_TRUE(rt.run([](channel_manager::SharedChannelManager m, ChannelGrant g) -> Task<bool> {
    auto manager = co_await m->lock();
    co_return static_cast<bool>(co_await manager->add_managed_channel(g, make_flag()));
  }(shared, grant)));

  const fs::path socket = fs::temp_directory_path() / ("engine-" + std::to_string(::getpid()) + ".sock");
  fs::remove(socket);
  const char* before = std::getenv("DOCKER_HOST");
  const std::string saved = before ? before : "";
  ::setenv("DOCKER_HOST", ("unix://" + socket.string()).c_str(), 1);
  auto signal = runtime::watch_channel<bool>(false);
  auto task = rt.start(parts::cc::program_logs::program_log_task(id, shared, std::move(signal.second)));
  const bool retried =
      eventually([&] { return logs.has("DEBUG", "The log of program " + id + " is followed again in 5 s."); }, 20s);
  fs::create_symlink(saved.empty() ? "/var/run/docker.sock" : saved.substr(saved.find("://") + 3), socket);
  const bool shipped =
      retried && eventually([&] { return cloud.channel_messages("program-log-channel-" + id).size() >= 3; }, 30s);
  signal.first.send(true);
  EXPECT_EQ(task.wait_for(20s), std::future_status::ready);
  if (before)
    ::setenv("DOCKER_HOST", saved.c_str(), 1);
  else
    ::unsetenv("DOCKER_HOST");
  fs::remove(socket);
  EXPECT_TRUE(retried);
  EXPECT_TRUE(shipped);
}

}  // namespace
