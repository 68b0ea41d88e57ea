// The service manager's notifications: READY then WATCHDOG datagrams to NOTIFY_SOCKET
// (an abstract name and a path), nothing without it.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/runtime.hpp"
#include "runtime/service_notify.hpp"
#include "runtime/timers.hpp"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// A fake service manager: a datagram socket bound to `name` ("@..." abstract, or a path).
class FakeManager {
 public:
  explicit FakeManager(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0) << std::strerror(errno);
  }
  ~FakeManager() { ::close(fd_); }
  // The next datagram, or "" when none came within `limit`.
  std::string next(std::chrono::milliseconds limit = 5000ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
    char buf[256];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
};

TEST(ServiceNotify, ReadyThenWatchdogFromTheRuntimesTimer) {
  const std::string path = (std::filesystem::temp_directory_path() / ("notify-" + std::to_string(::getpid()))).string();
  std::filesystem::remove(path);
  for (const std::string& name : {"@quillon-notify-" + std::to_string(::getpid()), path}) {
    SCOPED_TRACE(name);
    FakeManager manager(name);
    ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
    ::unsetenv("WATCHDOG_USEC");
    runtime::Runtime rt(2);
    runtime::start_service_notifications(rt.executor(), 100ms);
    EXPECT_EQ(manager.next(), "READY=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    EXPECT_EQ(manager.next(), "WATCHDOG=1");
    rt.stop();
    ::unsetenv("NOTIFY_SOCKET");
  }
  std::filesystem::remove(path);
}

TEST(ServiceNotify, ABlockedRuntimeSendsNoWatchdog) {
  const std::string name = "@quillon-notify-blocked-" + std::to_string(::getpid());
  FakeManager manager(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  runtime::Runtime rt(1);
  runtime::start_service_notifications(rt.executor(), 50ms);
  ASSERT_EQ(manager.next(), "READY=1");
  // The only worker is held: the timer cannot run, nothing is sent.
  std::atomic<bool> release{false};
  asio::post(rt.executor(), [&] {
    while (!release) std::this_thread::sleep_for(5ms);
  });
  std::this_thread::sleep_for(100ms);
  while (!manager.next(0ms).empty()) {
  }  // what was sent before the worker was taken
  EXPECT_EQ(manager.next(500ms), "");
  release = true;
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  rt.stop();
  ::unsetenv("NOTIFY_SOCKET");
}

TEST(ServiceNotify, NothingWithoutNotifySocket) {
  ::unsetenv("NOTIFY_SOCKET");
  auto notifier = runtime::ServiceNotifier::from_env();
  EXPECT_FALSE(notifier->active());
  EXPECT_TRUE(notifier->notify("READY=1"));
  ::setenv("NOTIFY_SOCKET", "relative/name", 1);
  EXPECT_FALSE(runtime::ServiceNotifier::from_env()->active());
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace

namespace {

Task<void> beating_loop(std::shared_ptr<runtime::Heartbeat> beat, const std::atomic<bool>* stuck,
                        const std::atomic<bool>* stopped) {
  while (!*stopped) {
    if (!*stuck) beat->beat(200ms);  // a stuck round beats no more
    co_await runtime::sleep_for(20ms);
  }
}

// A core loop that beats each round and then gets stuck: the watchdog stops while it is
// stuck (the workers themselves are free) and goes on once it beats again.
TEST(ServiceNotify, NoWatchdogWhileACoreLoopIsStuck) {
  const std::string name = "@quillon-notify-stuck-" + std::to_string(::getpid());
  FakeManager manager(name);
  ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
  ::unsetenv("WATCHDOG_USEC");
  auto beats = std::make_shared<runtime::HeartbeatSet>();
  auto loop = beats->add("the test loop", 10s);
  auto other = beats->add("another loop", 1h);
  runtime::Runtime rt(2);
  std::atomic<bool> stuck{false};
  std::atomic<bool> stopped{false};
  runtime::spawn(rt.executor(), beating_loop(loop, &stuck, &stopped));
  runtime::start_service_notifications(rt.executor(), 50ms, beats);
  ASSERT_EQ(manager.next(), "READY=1");
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  stuck = true;
  // Once the last beat's allowance has passed, the notifications stop: a decision taken just
  // before may still arrive (a loaded machine can hold the sender back), but then none for a
  // stretch of ten periods. A watchdog fed while stuck never goes quiet that long.
  for (int i = 0; i < 500 && beats->overdue(runtime::Heartbeat::Clock::now()).empty(); ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_EQ(beats->overdue(runtime::Heartbeat::Clock::now()), "the test loop");
  bool quiet = false;
  for (int i = 0; i < 20 && !quiet; ++i) quiet = manager.next(500ms).empty();
  EXPECT_TRUE(quiet) << "fed while the loop was stuck";
  stuck = false;
  EXPECT_EQ(manager.next(), "WATCHDOG=1");
  other->beat(0ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(beats->overdue(runtime::Heartbeat::Clock::now()), "another loop");
  stopped = true;
  rt.stop();
  ::unsetenv("NOTIFY_SOCKET");
}

// A loop waiting on work another task holds is not stuck while that work reports progress;
// a loop that is not waiting gets nothing from such reports.
TEST(Heartbeat, ProgressOfTheHolderExtendsOnlyWaitingLoops) {
  using Clock = runtime::Heartbeat::Clock;
  runtime::HeartbeatSet beats;
  auto waiting = beats.add("a waiting loop", 1h);
  auto busy = beats.add("a busy loop", 1h);
  waiting->beat_waiting(0ms);
  busy->beat(0ms);
  beats.holder_alive(1h);
  const auto later = Clock::now() + 1s;
  EXPECT_FALSE(waiting->overdue(later));
  EXPECT_TRUE(busy->overdue(later));
  // A report never shortens what a loop announced, and a plain beat ends the waiting.
  waiting->beat_waiting(2h);
  beats.holder_alive(1ms);
  EXPECT_FALSE(waiting->overdue(Clock::now() + 90min));
  waiting->beat(0ms);
  beats.holder_alive(1h);
  EXPECT_TRUE(waiting->overdue(Clock::now() + 1s));
}

}  // namespace
