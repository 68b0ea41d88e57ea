#pragma once
// Tasks that must never end, kept running: a task that ends (by an exception, or by
// returning when it should not) is logged and started again after a back-off, so one
// fault in a long-lived loop costs a pause, not the loop for good. Also the back-off
// itself, for loops that retry a start of their own.
#include <chrono>
#include <functional>
#include <string>

#include "runtime/asio.hpp"

namespace quillon::runtime {

// A delay that starts at `first`, doubles with each failure up to `most`, and starts over
// after a success.
class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;
  Backoff(Duration first, Duration most) : first_(first), most_(most), next_(first) {}
  // The delay before the next try; the one after it is twice as long (at most `most`).
  Duration next();
  // What next() would give, without moving on.
  Duration peek() const { return next_; }
  void reset() { next_ = first_; }

 private:
  Duration first_;
  Duration most_;
  Duration next_;
};

struct SuperviseOptions {
  // Before a restart: 5 s, doubled after each start that failed, at most 60 s.
  std::chrono::steady_clock::duration first_backoff = std::chrono::seconds(5);
  std::chrono::steady_clock::duration max_backoff = std::chrono::seconds(60);
  // A run that lasted this long was a successful start: the back-off starts over.
  std::chrono::steady_clock::duration settled_after = std::chrono::seconds(60);
  // False: a task that returns has ended as it should (it said why itself) and is not
  // started again; only an exception restarts it.
  bool restart_on_return = true;
};

// Makes a fresh task for each start (the previous one's state is gone with it).
using TaskFactory = std::function<Task<void>()>;

// Runs the tasks `make` gives one after another for ever. Each end is one line under
// `target`: an exception at error level, a return at warning level, both naming `name`
// and the delay before the next start. Ends only when it is cancelled itself (or, with
// restart_on_return off, when a task returns).
Task<void> supervise(std::string name, TaskFactory make, std::string target, SuperviseOptions options = {});

// Starts supervise() as a detached task on a strand of its own.
void spawn_supervised(asio::any_io_executor ex, std::string name, TaskFactory make, std::string target,
                      SuperviseOptions options = {});

}  // namespace quillon::runtime
