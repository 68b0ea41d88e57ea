// Linked into every unit-test binary: when one test runs far longer than any test should,
// the watchdog prints every thread's backtrace (through gdb, when it is installed) and ends
// the process, so that a hang shows where it is stuck instead of only being killed silently
// by the test runner's time-out.
//
// QUILLON_TEST_WATCHDOG_SECONDS sets the limit (default 240, under CTest's 300); 0 turns it off.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::seconds limit_from_env() {
  const char* v = std::getenv("QUILLON_TEST_WATCHDOG_SECONDS");
  if (v == nullptr || *v == '\0') return std::chrono::seconds(240);
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0) return std::chrono::seconds(240);
  return std::chrono::seconds(n);
}

void dump_threads() {
  std::string pid = std::to_string(::getpid());
  const char* argv[] = {
      "gdb", "-p", pid.c_str(), "-batch", "-nx", "-ex", "set pagination off", "-ex", "thread apply all bt", nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, STDERR_FILENO, STDOUT_FILENO);
  pid_t child;
  if (::posix_spawnp(&child, "gdb", &fa, nullptr, const_cast<char* const*>(argv), environ) == 0) {
    // gdb gets 60 s; a gdb that hangs itself is killed.
    auto until = Clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  } else {
    std::fprintf(stderr, "watchdog: gdb is not available, no backtraces\n");
  }
  posix_spawn_file_actions_destroy(&fa);
}

// Lives as long as the process: its thread may still wait while the process exits.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit) : limit_(limit) {
    // gdb, a child of this process, may attach to it even where ptrace is restricted.
    ::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    std::thread([this] { watch(); }).detach();
  }

  void arm(const ::testing::TestInfo& info) {
    std::lock_guard lk(m_);
    name_ = std::string(info.test_suite_name()) + "." + info.name();
    deadline_ = Clock::now() + limit_;
    armed_ = true;
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lk(m_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  void watch() {
    std::unique_lock lk(m_);
    for (;;) {
      if (!armed_) {
        cv_.wait(lk);
        continue;
      }
      if (cv_.wait_until(lk, deadline_) == std::cv_status::timeout && armed_ && Clock::now() >= deadline_) break;
    }
    std::string name = name_;
    lk.unlock();
    std::fprintf(stderr, "\nwatchdog: %s still runs after %lld s; backtraces of every thread follow\n", name.c_str(),
                 static_cast<long long>(limit_.count()));
    std::fflush(stdout);
    std::fflush(stderr);
    dump_threads();
    std::fprintf(stderr, "watchdog: ending the test process\n");
    std::fflush(stderr);
    ::_exit(99);
  }

  const std::chrono::seconds limit_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string name_;
  Clock::time_point deadline_;
  bool armed_ = false;
};

class Listener : public ::testing::EmptyTestEventListener {
 public:
  explicit Listener(Watchdog* w) : w_(w) {}
  void OnTestStart(const ::testing::TestInfo& info) override { w_->arm(info); }
  void OnTestEnd(const ::testing::TestInfo&) override { w_->disarm(); }

 private:
  Watchdog* w_;
};

Watchdog* const watchdog = [] {
  auto limit = limit_from_env();
  if (limit.count() == 0) return static_cast<Watchdog*>(nullptr);
  auto* w = new Watchdog(limit);
  ::testing::UnitTest::GetInstance()->listeners().Append(new Listener(w));
  return w;
}();

}  // namespace
