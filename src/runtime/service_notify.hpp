#pragma once
// Tells the service manager (systemd, Type=notify) that the agent is up and still alive,
// over its datagram protocol: one AF_UNIX datagram per state ("READY=1", "WATCHDOG=1") to
// the socket named by NOTIFY_SOCKET, a path ("/run/systemd/notify") or an abstract name
// ("@..."). Without NOTIFY_SOCKET nothing is sent.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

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

// Sends READY=1, then WATCHDOG=1 every `period` from a timer on the executor's io_context
// (shortened to a third of WATCHDOG_USEC when that is less), for the life of the process: a
// runtime whose workers are all blocked stops sending, and the service manager restarts
// the agent. Does nothing without NOTIFY_SOCKET.
void start_service_notifications(asio::any_io_executor ex, std::chrono::milliseconds period = kWatchdogPeriod);

}  // namespace quillon::runtime
