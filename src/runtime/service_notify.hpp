#pragma once
// Tells the service manager (systemd, Type=notify) that the agent is up and still alive,
// over its datagram protocol: one AF_UNIX datagram per state ("READY=1", "WATCHDOG=1") to
// the socket named by NOTIFY_SOCKET, a path ("/run/systemd/notify") or an abstract name
// ("@..."). Without NOTIFY_SOCKET nothing is sent.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::runtime {

// The usual watchdog period: the unit's WatchdogSec=30 leaves room for two missed ones.
inline constexpr std::chrono::seconds kWatchdogPeriod{10};

// A connected datagram socket to the service manager, opened once so that a later lack of
// descriptors cannot silence it.
class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET; nothing (a notifier that sends nothing) when it is unset or empty.
  // A socket that cannot be opened or reached is one warning line, then nothing is sent.
  static std::shared_ptr<ServiceNotifier> from_env();
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool active() const { return fd_ >= 0; }
  // Sends one state datagram; an error is the failure's text (nothing sent when inactive).
  Status notify(std::string_view state) const;

 private:
  explicit ServiceNotifier(int fd) : fd_(fd) {}
  int fd_;
};

// The progress of one loop that must keep going, as the watchdog sees it: each beat
// promises the next one within an allowance (what the loop may legitimately wait before
// it beats again); once that has passed the loop counts as stuck.
class Heartbeat {
 public:
  using Clock = std::chrono::steady_clock;
  Heartbeat(std::string name, Clock::duration first_allowance);
  void beat(Clock::duration allowance);
  // A beat before waiting on work another task holds (a cell a command holds while it
  // runs): while that work reports progress (HeartbeatSet::holder_alive) the allowance
  // is extended.
  void beat_waiting(Clock::duration allowance);
  // Extends the allowance to at least `allowance` from now, if the loop is waiting.
  void extend_if_waiting(Clock::duration allowance);
  bool overdue(Clock::time_point now) const;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::atomic<Clock::rep> deadline_;  // in Clock ticks since its epoch
  std::atomic<bool> waiting_{false};
};

// The heartbeats the watchdog waits for.
class HeartbeatSet {
 public:
  std::shared_ptr<Heartbeat> add(std::string name, Heartbeat::Clock::duration first_allowance);
  // Work that loops wait on (a deployment) still makes progress: every loop waiting on it
  // gets at least `allowance` more.
  void holder_alive(Heartbeat::Clock::duration allowance) const;
  // The name of a heartbeat past its allowance; empty when every one is on time.
  std::string overdue(Heartbeat::Clock::time_point now) const;

 private:
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Heartbeat>> beats_;
};

// The process's own set, the one start_service_notifications watches by default.
std::shared_ptr<HeartbeatSet> process_heartbeats();

// Sends READY=1, then WATCHDOG=1 every `period` from a timer on the executor's io_context
// (shortened to a third of WATCHDOG_USEC when that is less), for the life of the process,
// but only while every heartbeat of `beats` is on time: a runtime whose workers are all
// blocked, or a core loop that is stuck or keeps failing, stops the notifications, and the
// service manager restarts the agent. One warning line when they stop, one info line when
// they start again. Does nothing without NOTIFY_SOCKET.
void start_service_notifications(asio::any_io_executor ex, std::chrono::milliseconds period = kWatchdogPeriod,
                                 std::shared_ptr<HeartbeatSet> beats = process_heartbeats());

}  // namespace quillon::runtime
