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
  while (!manager.next(0ms).empty()) {}  // what was sent before the worker was taken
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
