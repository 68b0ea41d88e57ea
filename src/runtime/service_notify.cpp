/*
 * Reports readiness and liveness to systemd over a datagram socket, and withholds the liveness
 * message while a registered loop is late. Loops push their own deadline forward through a
 * Heartbeat; the watchdog task only reads those deadlines, through the HeartbeatSet they share.
 * The deadlines and waiting flags are atomics, so beating takes no lock, while the set's mutex
 * guards just the list. The socket is opened and readiness sent before the watchdog task is
 * spawned, and that task then keeps the notifier and the set alive.
 */
#include "runtime/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "util/errno_text.hpp"

namespace quillon::runtime {
namespace {

constexpr std::string_view kTarget = "quillon::runtime::service_notify";

Task<void> watchdog_loop(std::shared_ptr<ServiceNotifier> notifier, std::chrono::milliseconds period,
                         std::shared_ptr<HeartbeatSet> beats) {
  PeriodicTimer timer(co_await asio::this_coro::executor, period);
  bool failing = false;
  bool held = false;
  for (;;) {
    // The first tick is awaited before any check, and a late heartbeat skips the send for that
    // tick alone, so one recovered loop is enough to resume on the next.
    co_await timer.tick();
    if (auto stuck = beats->overdue(Heartbeat::Clock::now()); !stuck.empty()) {
      if (!held) log::warn(kTarget, "Watchdog not notified: {} made no progress in time", stuck);
      held = true;
      continue;
    }
    if (held) log::info(kTarget, "Watchdog notified again: every core loop makes progress");
    held = false;
    auto sent = notifier->notify("WATCHDOG=1");
    // One line when sending starts failing, none while it goes on failing.
    if (!sent && !failing) log::warn(kTarget, "Watchdog notification not sent: {}", sent.error());
    failing = !sent;
  }
}

}  // namespace

Heartbeat::Heartbeat(std::string name, Clock::duration first_allowance)
    : name_(std::move(name)), deadline_((Clock::now() + first_allowance).time_since_epoch().count()) {}

// The store is unconditional, so a beat may also bring the deadline nearer, for example after a
// long allowance granted while waiting.
void Heartbeat::beat(Clock::duration allowance) {
  waiting_.store(false, std::memory_order_relaxed);
  deadline_.store((Clock::now() + allowance).time_since_epoch().count(), std::memory_order_relaxed);
}

void Heartbeat::beat_waiting(Clock::duration allowance) {
  deadline_.store((Clock::now() + allowance).time_since_epoch().count(), std::memory_order_relaxed);
  waiting_.store(true, std::memory_order_relaxed);
}

void Heartbeat::extend_if_waiting(Clock::duration allowance) {
  if (!waiting_.load(std::memory_order_relaxed)) return;
  const auto until = (Clock::now() + allowance).time_since_epoch().count();
  auto current = deadline_.load(std::memory_order_relaxed);
  // Only ever raises the deadline: with 50 stored, an extension to 40 changes nothing and one to
  // 70 replaces it. A failed exchange reloads `current`, so a later deadline stored meanwhile by
  // another thread ends the loop instead of being overwritten.
  while (current < until && !deadline_.compare_exchange_weak(current, until, std::memory_order_relaxed)) {
  }
}

bool Heartbeat::overdue(Clock::time_point now) const {
  return now.time_since_epoch().count() > deadline_.load(std::memory_order_relaxed);
}

std::shared_ptr<Heartbeat> HeartbeatSet::add(std::string name, Heartbeat::Clock::duration first_allowance) {
  auto beat = std::make_shared<Heartbeat>(std::move(name), first_allowance);
  std::lock_guard lk(m_);
  // The set holds its own reference and offers no removal, so a loop that ends and stops beating
  // turns overdue and holds back the watchdog from then on.
  beats_.push_back(beat);
  return beat;
}

void HeartbeatSet::holder_alive(Heartbeat::Clock::duration allowance) const {
  std::lock_guard lk(m_);
  for (const auto& beat : beats_) beat->extend_if_waiting(allowance);
}

// Returns the first late one in order of adding. Names must not be empty, because the watchdog
// reads an empty result as nothing being stuck.
std::string HeartbeatSet::overdue(Heartbeat::Clock::time_point now) const {
  std::lock_guard lk(m_);
  for (const auto& beat : beats_)
    if (beat->overdue(now)) return beat->name();
  return {};
}

std::shared_ptr<HeartbeatSet> process_heartbeats() {
  static const auto beats = std::make_shared<HeartbeatSet>();
  return beats;
}

std::shared_ptr<ServiceNotifier> ServiceNotifier::from_env() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  std::string_view path = name ? name : "";
  if (path.empty()) return std::shared_ptr<ServiceNotifier>(new ServiceNotifier(-1));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only paths and abstract names ("@" stands for the leading zero byte) are this protocol's.
  if ((path.front() != '/' && path.front() != '@') || path.size() > sizeof addr.sun_path) {
    log::warn(kTarget, "Service manager not notified: unusable NOTIFY_SOCKET {}", log::escape(path));
    return std::shared_ptr<ServiceNotifier>(new ServiceNotifier(-1));
  }
  // The size check above keeps this copy in bounds. For the length below, "/run/systemd/notify"
  // counts 19 bytes plus its zero, "@abc" counts 4, and a path that fills sun_path gets no extra
  // byte.
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (path.front() == '@') addr.sun_path[0] = '\0';
  // A path's length counts its terminating zero (sun_path is zero-filled); an abstract
  // name's is exactly its bytes.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() +
                                         (path.front() == '/' && path.size() < sizeof addr.sun_path ? 1 : 0));
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    log::warn(kTarget, "Service manager not notified: {}: {}", log::escape(path), util::errno_text(errno));
    // Closed only after the warning, since close may overwrite the errno it reports.
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  return std::shared_ptr<ServiceNotifier>(new ServiceNotifier(fd));
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status ServiceNotifier::notify(std::string_view state) const {
  if (fd_ < 0) return {};
  for (;;) {
    // A full receive queue comes back as an error instead of blocking the worker thread; the
    // watchdog loop simply tries again at its next tick.
    ssize_t n = ::send(fd_, state.data(), state.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {};
    if (errno == EINTR) continue;
    return unexpected(util::errno_text(errno));
  }
}

void start_service_notifications(asio::any_io_executor ex, std::chrono::milliseconds period,
                                 std::shared_ptr<HeartbeatSet> beats) {
  auto notifier = ServiceNotifier::from_env();
  if (!notifier->active()) return;
  if (const char* usec = std::getenv("WATCHDOG_USEC")) {
    char* end = nullptr;
    unsigned long long value = std::strtoull(usec, &end, 10);
    // Accepts only a whole, non-zero number, and can only shorten the period: 15000000 gives 5 s,
    // while 2000 gives 666 microseconds, which truncates to 0 ms and is raised to 1 ms.
    if (end != usec && *end == '\0' && value > 0)
      period =
          std::min(period, std::max(std::chrono::milliseconds(1), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                      std::chrono::microseconds(value / 3))));
  }
  if (auto ready = notifier->notify("READY=1"); !ready)
    log::warn(kTarget, "Readiness notification not sent: {}", ready.error());
  spawn(std::move(ex), watchdog_loop(std::move(notifier), period, std::move(beats)), std::string(kTarget));
}

}  // namespace quillon::runtime
