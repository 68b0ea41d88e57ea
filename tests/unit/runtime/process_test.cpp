// Child processes on the io_context: results, deadlines that kill the whole group, bounded
// output, start failures, and reaping when the caller goes away.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"

using namespace quillon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using runtime::Capture;
using runtime::Overflow;
using runtime::ProcessOptions;
using runtime::ProcessResult;

// Every runtime here lives as long as the tests: a reaper may still be running on it. Its
// workers are stopped and joined once the tests are done, before the process exits (threads
// still running while a process exits can crash it under user-mode emulation).
runtime::Runtime& rt() {
  static auto* r = new runtime::Runtime(2);
  return *r;
}
class StopTheRuntimeAfterTheTests : public ::testing::Environment {
 public:
  void TearDown() override { rt().stop(); }
};
[[maybe_unused]] const auto* const kStopTheRuntime =
    ::testing::AddGlobalTestEnvironment(new StopTheRuntimeAfterTheTests);

// What co_spawn hands to a future must be default-constructible.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
T await_on_strand(Task<T> task, std::chrono::seconds limit = 30s) {
  auto fut = asio::co_spawn(asio::make_strand(rt().executor()), optional_of(std::move(task)), asio::use_future);
  if (fut.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish in time";
    std::abort();  // a hang must fail, not block the suite
  }
  return std::move(*fut.get());
}

Expected<ProcessResult> run(std::string program, std::vector<std::string> args, ProcessOptions o) {
  return await_on_strand(runtime::run_process(std::move(program), std::move(args), o));
}

Expected<ProcessResult> sh(const std::string& script, ProcessOptions o) {
  std::vector<std::string> args{"-c", script};
  return run("sh", std::move(args), o);
}

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "process-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// The pid a script wrote to `file`, waiting a bounded time for it to appear.
pid_t read_pid(const fs::path& file) {
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(25ms);
  }
  ADD_FAILURE() << "no pid in " << file;
  return -1;
}

// 'Z' for a zombie, '\0' when the process is gone.
char process_state(pid_t pid) {
  // Plain reads: the process may go away half-way (ESRCH), which means gone.
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return '\0';
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  if (text.empty() || close == std::string::npos || close + 2 >= text.size()) return '\0';
  return text[close + 2];
}

// Our own child must disappear (reaped by us: nobody else can); a grandchild, re-parented
// elsewhere, must at least be dead (gone or a zombie of its new parent).
bool reaped_within(pid_t pid, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    if (process_state(pid) == '\0') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}
bool dead_within(pid_t pid, std::chrono::seconds bound) {
  for (auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
    char s = process_state(pid);
    if (s == '\0' || s == 'Z') return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class ProcessWait : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { runtime::detail::set_pidfd_disabled(GetParam()); }
  void TearDown() override { runtime::detail::set_pidfd_disabled(false); }
};

// The same cases with a pidfd and, as on kernels without one, by polling.
INSTANTIATE_TEST_SUITE_P(PidfdOrPolling, ProcessWait, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Polling" : "Pidfd"; });

TEST_P(ProcessWait, ReportsExitStatusSignalAndBothStreams) {
  struct Case {
    std::string script;
    int exit_status, signal;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"echo out; echo err >&2; exit 3", 3, 0, "out\n", "err\n"},
      {"printf 'a\\0b'", 0, 0, std::string("a\0b", 3), ""},
      {"kill -TERM $$", -1, SIGTERM, "", ""},
      // Standard input is /dev/null: a reader gets end of file at once.
      {"cat; echo done", 0, 0, "done\n", ""},
  };
  for (const auto& c : cases) {
    auto r = sh(c.script, {.deadline = 10s});
    ASSERT_TRUE(r) << c.script << ": " << r.error();
    EXPECT_EQ(r->exit_status, c.exit_status) << c.script;
    EXPECT_EQ(r->signal, c.signal) << c.script;
    EXPECT_EQ(r->out, c.out) << c.script;
    EXPECT_EQ(r->err, c.err) << c.script;
    EXPECT_FALSE(r->out_cut || r->err_cut) << c.script;
  }
  auto quiet = sh("echo out; echo err >&2; exit 4", {.deadline = 10s, .capture = Capture::None});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ(quiet->exit_status, 4);
  EXPECT_EQ(quiet->out, "");
  EXPECT_EQ(quiet->err, "");
}

TEST_P(ProcessWait, DeadlineKillsTheWholeGroupAndReapsTheChild) {
  TempDir dir;
  const auto child = dir.path / "child", grandchild = dir.path / "grandchild";
  // The grandchild ignores SIGTERM and the child waits for it: only a SIGKILL to the group
  // ends both.
  auto r = sh("trap '' TERM; echo $$ > " + child.string() + "; sleep 1000 & echo $! > " + grandchild.string() +
                  "; echo started; wait",
              {.deadline = 700ms});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().find("`sh -c trap"), 0u) << r.error();
  EXPECT_NE(r.error().find("did not end within 700 ms and was killed with its process group"), std::string::npos)
      << r.error();
  const pid_t c = read_pid(child), g = read_pid(grandchild);
  EXPECT_TRUE(reaped_within(c, 10s)) << "the child is still there (state " << process_state(c) << ")";
  EXPECT_TRUE(dead_within(g, 10s)) << "the grandchild still runs";
}

TEST_P(ProcessWait, CancelledCallerKillsTheGroupAndReapsTheChild) {
  TempDir dir;
  const auto child = dir.path / "child", grandchild = dir.path / "grandchild";
  asio::cancellation_signal cancel;
  std::vector<std::string> args{
      "-c", "echo $$ > " + child.string() + "; sleep 1000 & echo $! > " + grandchild.string() + "; wait"};
  auto strand = asio::make_strand(rt().executor());
  auto fut = asio::co_spawn(strand, optional_of(runtime::run_process("sh", std::move(args), {.deadline = 600s})),
                            asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  const pid_t c = read_pid(child), g = read_pid(grandchild);
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(fut.get(), boost::system::system_error);
  EXPECT_TRUE(reaped_within(c, 10s)) << "the child is still there (state " << process_state(c) << ")";
  EXPECT_TRUE(dead_within(g, 10s)) << "the grandchild still runs";
}

TEST_P(ProcessWait, EndsWithTheChildEvenWhenAProcessItLeftHoldsItsOutput) {
  TempDir dir;
  const auto left = dir.path / "left";
  // A background process keeps the pipes open; the run ends with the child all the same.
  auto r = sh("sleep 1000 & echo $! > " + left.string() + "; echo done", {.deadline = 20s});
  const pid_t g = read_pid(left);
  if (g > 0) ::kill(g, SIGKILL);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->exit_status, 0);
  EXPECT_EQ(r->out, "done\n");
}

TEST(Process, OutputBoundFailsOrCuts) {
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    std::size_t bytes;
    Overflow overflow;
    bool fails;
    std::size_t kept;
    bool cut;
  };
  const std::vector<Case> cases = {
      {kLimit, Overflow::Fail, false, kLimit, false},  // exactly at the bound: kept whole
      {kLimit + 1, Overflow::Fail, true, 0, false},
      {10 * kLimit, Overflow::Fail, true, 0, false},
      {10 * kLimit, Overflow::Cut, false, kLimit, true},
  };
  for (const auto& c : cases) {
    for (const char* stream : {"", ">&2"}) {
      const std::string script = "head -c " + std::to_string(c.bytes) + " /dev/zero " + stream;
      auto r = sh(script, {.deadline = 20s, .output_limit = kLimit, .overflow = c.overflow});
      ASSERT_EQ(!r, c.fails) << script << ": " << (r ? std::string("ok") : r.error());
      if (c.fails) {
        const std::string which = *stream ? "error" : "output";
        EXPECT_NE(r.error().find("wrote more than 65536 bytes to its standard " + which), std::string::npos)
            << r.error();
        continue;
      }
      const auto& text = *stream ? r->err : r->out;
      EXPECT_EQ(text.size(), c.kept) << script;
      EXPECT_EQ(*stream ? r->err_cut : r->out_cut, c.cut) << script;
      EXPECT_EQ(r->exit_status, 0) << script;
    }
  }
  // The default bound is 64 KiB.
  auto r = sh("head -c 70000 /dev/zero", {.deadline = 20s});
  EXPECT_FALSE(r);
}

// Under user-mode emulation (the arm64 checks run the tests in qemu-user) posix_spawn cannot
// see the exec fail: qemu runs the vfork-style clone as a fork, so the child's error never
// reaches the parent, and the run ends with the status the C library's spawn gives it (127).
bool under_user_mode_emulation() { return std::getenv("QUILLON_USER_MODE_EMULATION") != nullptr; }

TEST(Process, StartFailureIsTheStartErrorsText) {
  auto missing = run("quillon-no-such-program", {}, {.deadline = 5s});
  TempDir dir;
  const auto script = dir.path / "not-executable";
  std::ofstream(script) << "#!/bin/sh\n";
  auto denied = run(script.string(), {}, {.deadline = 5s});
  if (under_user_mode_emulation() && missing) {
    EXPECT_EQ(missing->exit_status, 127);
    ASSERT_TRUE(denied) << denied.error();
    EXPECT_EQ(denied->exit_status, 127);
    return;
  }
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error(), "Permission denied");
}

TEST(Process, ChildGetsNoDescriptorOfTheAgentBeyondTheStandardThree) {
  // A descriptor without close-on-exec, like the sockets Asio opens.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 200), 200);
  ::close(fd);
  auto r = run("ls", {"/proc/self/fd"}, {.deadline = 10s});
  ::close(200);
  ASSERT_TRUE(r) << r.error();
  // ls itself holds one more, for the directory it lists.
  EXPECT_EQ(r->out, "0\n1\n2\n3\n");
}

TEST(Process, WaitingRunsHoldNoWorkerThread) {
  // One worker: three children sleeping until their deadline, and a ticker beside them
  // that finishes its ticks while all three are still running.
  static auto* one = new runtime::Runtime(1);
  std::vector<std::future<std::optional<Expected<ProcessResult>>>> runs;
  for (int i = 0; i < 3; ++i) {
    std::vector<std::string> args{"1000"};
    runs.push_back(asio::co_spawn(asio::make_strand(one->executor()),
                                  optional_of(runtime::run_process("sleep", std::move(args), {.deadline = 4s})),
                                  asio::use_future));
  }
  auto ticker = asio::co_spawn(
      asio::make_strand(one->executor()),
      []() -> Task<int> {
        int ticks = 0;
        for (; ticks < 20; ++ticks) co_await runtime::sleep_for(10ms);
        co_return ticks;
      }(),
      asio::use_future);
  ASSERT_EQ(ticker.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(ticker.get(), 20);
  for (auto& f : runs) EXPECT_EQ(f.wait_for(0s), std::future_status::timeout) << "a run ended before its deadline";
  for (auto& f : runs) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(*f.get());
  }
}

}  // namespace
