// The runtime's worker count follows the CPUs the process may use, not the machine's.
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cpus.hpp"
#include "runtime/runtime.hpp"

using namespace quillon;

namespace {

// Checks the worker count under a narrowed CPU affinity and the CPU limit worked out from
// control-group files. For the affinity, the parent test forks, narrows the child's mask and
// executes this same binary with a filter for the child test. The expected count travels in the
// environment variable named here, and the verdict comes back as the exit status. The quota test
// stays in this process and feeds made-up file texts to cgroup_cpu_limit.
constexpr const char* kExpectEnv = "QUILLON_TEST_EXPECT_WORKERS";

// Run in a child process of the test below, which set its affinity before exec.
TEST(UsableCpusChild, RuntimeStartsOneWorkerPerAllowedCpu) {
  const char* expect = std::getenv(kExpectEnv);
  if (expect == nullptr) GTEST_SKIP() << "runs only as the child of RestrictedAffinityGivesFewerWorkers";
  // Made without a count, so the runtime has to find the number itself.
  runtime::Runtime rt;
  EXPECT_EQ(rt.worker_count(), std::stoul(expect));
  EXPECT_EQ(runtime::usable_cpu_count(), std::stoul(expect));
}

// A child with an affinity of one or two of our CPUs (the way `taskset` starts the agent)
// runs the test above in a fresh process: no thread of this one is forked along.
TEST(UsableCpus, RestrictedAffinityGivesFewerWorkers) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t narrow;
  CPU_ZERO(&narrow);
  int taken = 0;
  // Takes the lowest CPUs of our own mask, not simply 0 and 1, which may be denied to us: from {4,
  // 5, 6} it picks {4, 5}.
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &mine)) CPU_SET(cpu, &narrow), ++taken;
  // With only one or two CPUs allowed, `narrow` equals `mine`, and the child would pass even if
  // the affinity were ignored.
  if (static_cast<unsigned>(CPU_COUNT(&mine)) <= static_cast<unsigned>(taken))
    GTEST_SKIP() << "this machine lets the tests use " << CPU_COUNT(&mine) << " CPUs: nothing to narrow";
  // Where a control-group quota is lower still, that is what the child must find.
  unsigned expect = std::min<unsigned>(taken, runtime::usable_cpu_count());

  // The link is resolved by the child at exec, where it still names this test binary.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=UsableCpusChild.*";
  std::string expect_var = std::string(kExpectEnv) + "=" + std::to_string(expect);
  // This is the child's whole environment; nothing of ours is inherited.
  std::vector<std::string> env_text{expect_var, "QUILLON_TEST_WATCHDOG_SECONDS=60"};
  std::vector<char*> argv{self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  // The pointers lead into env_text, which must not change or go away before the exec. The lists
  // are built before the fork because allocating memory is not async-signal-safe.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // only async-signal-safe calls until exec
    // The mask survives execve, so the new program starts with it and its threads inherit it.
    if (sched_setaffinity(0, sizeof narrow, &narrow) != 0) _exit(120);
    execve(self.c_str(), argv.data(), envp.data());
    // Reached only if execve failed. _exit skips the exit handlers and stream buffers copied from
    // the parent.
    _exit(121);
  }
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pid_t done = 0;
  // With WNOHANG waitpid returns 0 while the child runs, so the loop can give up at the deadline,
  // which a blocking wait could not.
  while ((done = waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie stays behind.
    waitpid(pid, &status, 0);
    FAIL() << "the child test did not end within 120 s";
  }
  // A child ended by a signal has no exit status to read, so this comes first.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child test failed (120: affinity not set, 121: exec failed)";
}

// Control-group files of a made-up machine: path -> content.
using Files = std::map<std::string, std::string>;

// A path not in the map reads as nullopt, like a file that does not exist, so a case lists only
// the files its machine has.
std::optional<unsigned> limit(const std::string& self_cgroup, const std::string& mountinfo, const Files& files) {
  return runtime::cgroup_cpu_limit(self_cgroup, mountinfo, [&](const std::string& path) -> std::optional<std::string> {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  });
}

// In a mountinfo line the fourth field is the root inside the file system, the fifth the mount
// point, and the type follows the lone dash.
constexpr const char* kV2Mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// Version 1 mounts controllers separately; the memory line is there to be passed over.
constexpr const char* kV1Mount =
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:9 - cgroup cgroup rw,cpu,cpuacct\n"
    "32 25 0:28 / /sys/fs/cgroup/memory rw,nosuid shared:10 - cgroup cgroup rw,memory\n";

// The limit is quota divided by period, rounded up: 150000 / 100000 gives 2 and 20000 / 100000
// gives 1. Across the levels the smallest limit counts, so a child's 1 under a parent's 3 gives 1,
// and a level without a quota leaves the other's in force.
TEST(UsableCpus, ControlGroupQuotaRoundsUpAndTheLowestLevelWins) {
  struct Case {
    const char* name;
    std::string self_cgroup, mountinfo;
    Files files;
    // nullopt means no limit was found, be it `max`, -1, an unreadable number or no cgroup mount.
    std::optional<unsigned> expect;
  };
  const std::vector<Case> cases{
      {"v2 without a quota",
       "0::/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/agent.service/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 one and a half CPUs",
       "0::/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/agent.service/cpu.max", "150000 100000\n"}},
       2u},
      {"v2 a quota below one CPU",
       "0::/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/agent.service/cpu.max", "20000 100000\n"}},
       1u},
      {"v2 a parent's quota limits its children",
       "0::/edge.slice/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/edge.slice/agent.service/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/edge.slice/cpu.max", "300000 100000\n"}},
       3u},
      {"v2 a child's lower quota",
       "0::/edge.slice/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/edge.slice/agent.service/cpu.max", "100000 100000\n"},
        {"/sys/fs/cgroup/edge.slice/cpu.max", "300000 100000\n"}},
       1u},
      {"v2 in a container: the group is the mount's root",
       "0::/\n",
       "40 35 0:30 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup rw\n",
       {{"/sys/fs/cgroup/cpu.max", "200000 100000\n"}},
       2u},
      {"v1 cpu,cpuacct",
       "5:memory:/agent\n4:cpu,cpuacct:/agent\n",
       kV1Mount,
       {{"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_period_us", "100000\n"}},
       3u},
      {"v1 without a quota",
       "4:cpu,cpuacct:/agent\n",
       kV1Mount,
       {{"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"hybrid: v1 quota and a v2 group without one",
       "4:cpu,cpuacct:/agent\n0::/agent\n",
       std::string(kV1Mount) + "33 25 0:29 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_quota_us", "100000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/agent/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/agent/cpu.max", "max 100000\n"}},
       1u},
      {"no cgroup file system mounted",
       "0::/agent.service\n",
       "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n",
       {},
       std::nullopt},
      {"a garbled quota is no quota",
       "0::/agent.service\n",
       kV2Mount,
       {{"/sys/fs/cgroup/agent.service/cpu.max", "lots 100000\n"}},
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(limit(c.self_cgroup, c.mountinfo, c.files), c.expect) << c.name;
}

}  // namespace
