// The container manager against the real Docker Engine and the password-protected test
// registry (tests/world): exact name matching, the program-logs flag, the log-position
// reset after a start, and the pull's log lines.
#include <filesystem>

#include <gtest/gtest.h>

#include "deploy_support.hpp"
#include "docker/client.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "source_root.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "world_process.hpp"

using namespace quillon;
using namespace deploy_test;
using parts::deploy::DockerManager;
namespace fs = std::filesystem;

namespace {

// Holds the test world's folder; registry_credentials() reads its registry.env from here.
const std::string kWorld = (test_support::source_root() / "tests/world").string();
constexpr const char* kImage = "127.0.0.1:5000/corvane/runner:latest";

util::ProcessResult docker_cli(std::vector<std::string> args) { return test_support::docker_cli(60, std::move(args)); }

// Asks the docker command line rather than DockerManager, so the manager's effects are checked
// independently of its own listing. An inspect that fails, as it does for a name that does not
// exist, gives "", which the removal test reads as "gone". The trim drops the newline the command
// prints.
std::string state_of(const std::string& name) {
  auto r = docker_cli({"inspect", "--format", "{{.State.Status}}", name});
  if (r.exit_status != 0) return "";
  return std::string(util::trim(r.out));
}

// Cuts each value out of the KEY=value lines of registry.env; both keys are expected to be there.
// For "REGISTRY_USER=bob\n", pos is 0, the key has 13 characters and the newline is at 17, so the
// value starts at 14 and is 17-0-13-1 = 3 long. Without a final newline, end is npos and substr
// stops at the end of the text.
std::pair<std::string, std::string> registry_credentials() {
  auto env = slurp(kWorld + "/registry.env").value_or("");
  auto value = [&](std::string key) {
    auto pos = env.find(key + "=");
    auto end = env.find('\n', pos);
    return env.substr(pos + key.size() + 1, end - pos - key.size() - 1);
  };
  return {value("REGISTRY_USER"), value("REGISTRY_PASSWORD")};
}

class DockerManagerTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's tests: without the engine and registry they are skipped with
  // the reason instead of failing. The engine-down test at the end is a plain TEST and so does not
  // depend on this.
  static void SetUpTestSuite() {
    if (auto error = test_support::ensure_test_world(); !error.empty()) GTEST_SKIP() << error;
  }
  // Every test gets a fresh flag, so a cleared flag can only come from that test's own calls. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    auto c = docker::Client::from_env();
    ASSERT_TRUE(c);
    client_ = *c;
    flag_ = parts::cc::make_program_logs_flag();
  }
  void TearDown() override {
    // "docker rm" needs at least one name, so the call is skipped when the test made no container.
    // The result is ignored because a test may have removed its container already.
    if (!names_.empty()) {
      std::vector<std::string> args = {"rm", "-f"};
      args.insert(args.end(), names_.begin(), names_.end());
      docker_cli(args);
    }
    // The positions folder is a fixed path shared by the tests, so their files must be deleted one
    // by one. Removing a file that was never written is not an error.
    for (auto& n : names_) fs::remove(std::string(parts::cc::program_logs::kLogPositionsDir) + "/" + n + ".json");
  }
  // A container of the runner image named `name` that sleeps; started when `run`.
  std::string make_container(const std::string& name, bool run, std::vector<std::string> cmd = {"sleep", "300"}) {
    // Recorded before the command runs: a "docker run" that creates the container but cannot start
    // it still leaves one behind, and TearDown must remove it.
    names_.push_back(name);
    std::vector<std::string> args = {run ? "run" : "create"};
    if (run) args.push_back("-d");
    args.insert(args.end(), {"--name", name, "--network", "host", kImage});
    // Docker takes everything after the image as the container's command, so these arguments have
    // to come last.
    args.insert(args.end(), cmd.begin(), cmd.end());
    auto r = docker_cli(args);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return name;
  }
  bool flag() { return run_on(rt_, flag_->get()); }
  // The short wait keeps the removal test quick; it is the pause the manager makes before it
  // removes a running container.
  DockerManager manager(std::chrono::milliseconds wait = std::chrono::milliseconds(200)) {
    return DockerManager(client_, wait);
  }

  // Declared first and therefore destroyed last, so the runtime outlives the client and the flag.
  runtime::Runtime rt_{2};
  std::shared_ptr<docker::Client> client_;
  parts::cc::ProgramLogsFlag flag_;
  std::vector<std::string> names_;
};

TEST_F(DockerManagerTest, ListsEveryContainerByItsNameWithStateAndCreationTime) {
  const std::string base = unique_name("dm-list");
  make_container(base, true);
  make_container(base + "-stopped", false);
  auto m = manager();
  auto map = run_on(rt_, m.list_containers());
  ASSERT_TRUE(map) << map.error().display();
  // Fatal on purpose, since at() below would throw for a missing key. The Engine reports names
  // with a leading "/", so finding the bare name also shows that the slash was taken off.
  ASSERT_TRUE(map->contains(base));
  EXPECT_EQ(map->at(base).name, base);
  EXPECT_EQ(map->at(base).state, "running");
  ASSERT_TRUE(map->at(base).created);
  // Both sides are in seconds. The 300 s tolerance allows for a slow run, yet a value in
  // milliseconds would still fail.
  EXPECT_NEAR(static_cast<double>(*map->at(base).created), static_cast<double>(util::Instant::now().seconds), 300);
  // The Engine lists only running containers unless asked for all; a container that was never
  // started must appear too.
  EXPECT_EQ(map->at(base + "-stopped").state, "created");
}

// A program id that is a prefix of another container's name never matches it.
TEST_F(DockerManagerTest, StopStartAndRemoveMatchTheExactNameOnly) {
  LogCapture logs;
  const std::string base = unique_name("dm-exact");
  // Only the longer name exists. The Engine's own name filter matches parts of names, so relying
  // on it alone would hit this container when asked for the base name.
  make_container(base + "-longer", true);
  auto m = manager();
  run_on(rt_, m.stop_container(base, flag_));
  run_on(rt_, m.start_container(base, flag_));
  run_on(rt_, m.remove_container(base, flag_));
  EXPECT_TRUE(flag());  // untouched: nothing was found
  EXPECT_EQ(state_of(base + "-longer"), "running");
  // The whole list is compared, so stop and start must log nothing at INFO when no container
  // matches; only the removal reports that it found none.
  EXPECT_EQ(logs.messages("INFO"), (std::vector<std::string>{"Attempting to remove container " + base + ".",
                                                             "No container with name " + base + " found."}));
  EXPECT_FALSE(fs::exists(std::string(parts::cc::program_logs::kLogPositionsDir) + "/" + base + ".json"));
}

TEST_F(DockerManagerTest, RemovingARunningContainerClearsTheFlagWaitsAndForcesRemoval) {
  LogCapture logs;
  const std::string name = make_container(unique_name("dm-rm"), true);
  auto m = manager();
  run_on(rt_, m.remove_container(name, flag_));
  EXPECT_FALSE(flag());
  EXPECT_EQ(state_of(name), "");
  // The line says 8 seconds although this manager was given 200 ms: the text does not follow the
  // configured wait.
  EXPECT_EQ(logs.messages("INFO"), (std::vector<std::string>{
                                       "Attempting to remove container " + name + ".",
                                       "Container with name " + name + " exists, starting removal.",
                                       "Mandatory sleep of 8 seconds",
                                       "Successfully removed container " + name + ".",
                                   }));
}

TEST_F(DockerManagerTest, StopClearsTheFlagAndStopsTheContainer) {
  LogCapture logs;
  const std::string name = make_container(unique_name("dm-stop"), true);
  auto m = manager();
  run_on(rt_, m.stop_container(name, flag_));
  EXPECT_FALSE(flag());
  EXPECT_EQ(state_of(name), "exited");
  EXPECT_EQ(logs.messages("INFO"), std::vector<std::string>{"Container with name " + name + " exists, stopping."});
}

TEST_F(DockerManagerTest, StartClearsTheFlagStartsAndResetsTheLogPositionToNow) {
  LogCapture logs;
  const std::string name = make_container(unique_name("dm-start"), false);
  // Seeds a position of "1" and a set refresh_tailing, so the checks below can tell a reset
  // position from an untouched one and see whether the other field survives.
  parts::cc::program_logs::LogPositions seeded;
  seeded.last_position[name] = {"1"};
  seeded.refresh_tailing = true;
  ASSERT_TRUE(seeded.save(name));
  auto m = manager();
  // Taken right before and after the start, in microseconds like the stored position, so the new
  // value must fall between the two.
  const auto before = *util::Instant::now().unix_micros();
  run_on(rt_, m.start_container(name, flag_));
  const auto after = *util::Instant::now().unix_micros();
  EXPECT_FALSE(flag());
  EXPECT_EQ(state_of(name), "running");
  EXPECT_EQ(logs.messages("INFO"), std::vector<std::string>{"Container with name " + name + " exists, starting."});
  auto stored = parts::cc::program_logs::LogPositions::load(name);
  ASSERT_TRUE(stored);
  // A missing timestamp becomes 0, which is below `before` and fails the next check.
  auto ts = std::stoll(stored->get_timestamp(name).value_or("0"));
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  EXPECT_TRUE(stored->refresh_tailing);  // only the position is reset
}

TEST_F(DockerManagerTest, AFailedStartStillClearsTheFlagButLeavesThePosition) {
  // Creating the container succeeds because Docker looks for the program only when the container
  // starts, so the failure comes from the start call itself.
  const std::string name = make_container(unique_name("dm-badstart"), false, {"/no/such/program"});
  auto m = manager();
  run_on(rt_, m.start_container(name, flag_));
  EXPECT_FALSE(flag());
  // No position was seeded, so a file here would mean the reset had run despite the failed start.
  EXPECT_FALSE(fs::exists(std::string(parts::cc::program_logs::kLogPositionsDir) + "/" + name + ".json"));
}

TEST_F(DockerManagerTest, PullLogsTheImageNameAndNeverThePassword) {
  auto [user, password] = registry_credentials();
  struct Case {
    std::string host, image, user, password;
    bool ok;
    std::string failure_prefix;  // the start of the expected error line
  };
  // One success, then a wrong password, an unknown image and a port with no registry. The prefix
  // stops before the status code where the code is not pinned; only the unknown image must give
  // 404.
  const std::vector<Case> cases = {
      {"127.0.0.1:5000/", "corvane/runner:latest", user, password, true, ""},
      {"127.0.0.1:5000/", "corvane/runner:latest", user, "wrong-" + password, false,
       "Failed to pull image: corvane/runner:latest. Server responded with status code "},
      {"127.0.0.1:5000/", "corvane/no-such-image:latest", user, password, false,
       "Failed to pull image: corvane/no-such-image:latest. Server responded with status code 404: "},
      {"127.0.0.1:1/", "corvane/runner:latest", user, password, false,
       "Failed to pull image: corvane/runner:latest. Server responded with status code "},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the count of exactly one ERROR line covers that pull alone.
    LogCapture logs;
    auto m = manager();
    auto pulled = run_on(rt_, m.pull_image(c.image, c.host, c.user, c.password), std::chrono::seconds(180));
    EXPECT_EQ(bool(pulled), c.ok) << c.image << " " << c.host;
    auto info = logs.messages("INFO");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "Attempting to pull image: " + c.image);
    if (c.ok) {
      EXPECT_EQ(info.back(), "Successfully pulled image: " + c.image);
    } else {
      auto errors = logs.messages("ERROR");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_TRUE(errors[0].starts_with(c.failure_prefix)) << errors[0];
    }
    // Searches the whole captured text, not just the lines compared above.
    EXPECT_EQ(logs.text().find(password), std::string::npos);
    EXPECT_EQ(logs.text().find(c.password), std::string::npos);
  }
}

TEST(DockerManagerEngineDown, EveryOperationEndsQuietlyWithoutTheEngine) {
  runtime::Runtime rt(1);
  LogCapture logs;
  auto flag = parts::cc::make_program_logs_flag();
  // The socket path does not exist, so each call fails on connecting; the wait of 0 adds no delay.
  DockerManager m(docker::Client::at_socket("/nonexistent/docker.sock"), std::chrono::milliseconds(0));
  EXPECT_FALSE(run_on(rt, m.list_containers()));
  run_on(rt, m.remove_container("p", flag));
  run_on(rt, m.stop_container("p", flag));
  run_on(rt, m.start_container("p", flag));
  auto pulled = run_on(rt, m.pull_image("img:1", "reg/", "u", "secret-pw"));
  EXPECT_FALSE(pulled);
  EXPECT_TRUE(run_on(rt, flag->get()));  // nothing was found, so nothing was cleared
  // The prewarm reports true even though no engine answers.
  EXPECT_TRUE(run_on(rt, DockerManager::prewarm_local_docker_cache(docker::Client::at_socket("/nonexistent"))));
  auto errors = logs.messages("ERROR");
  ASSERT_FALSE(errors.empty());
  // An engine that cannot be reached gets different wording from a pull the server refused
  // ("Failed to pull image"). The prewarm ran after the pull, so the pull's line being last also
  // shows that the prewarm logged no error.
  EXPECT_TRUE(errors.back().starts_with("Unexpected error while pulling image img:1: ")) << errors.back();
  EXPECT_EQ(logs.text().find("secret-pw"), std::string::npos);
}

}  // namespace
