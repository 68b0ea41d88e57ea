#pragma once
// What a running deployment shares with the steps it runs, some of them on the blocking
// pool: when one of them last made progress, and whether they are to stop.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace quillon::parts::deploy {

// A deployment is given up only when none of its steps made progress for this long. Every
// call and transfer of a deployment has its own deadline or minimum rate, and a deployment
// that moves is a good one however long it takes (a 2 GB image over a 1 Mbit/s link takes
// hours). Ten minutes is far above the longest quiet stretch of a working deployment (a
// 120 s engine request, a 60 s cloud call, a layer the engine unpacks without a word),
// and bounds how long a stuck one holds the command link.
inline constexpr std::chrono::minutes kNoProgressLimit{10};
// How often a deployment that moves tells the watchdog so: loops waiting on the cell it
// holds are not stuck while it runs.
inline constexpr std::chrono::minutes kProgressReportPeriod{1};

class StepProgress {
 public:
  using Clock = std::chrono::steady_clock;
  StepProgress() { touch(); }

  // A step moved: bytes received or written, a request answered, a step done.
  void touch() { last_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last() const { return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))); }

  // A step that bounds its own stalls (the image pull fails below its minimum rate) counts
  // as moving while it runs.
  void begin_self_bounded() { self_bounded_.fetch_add(1, std::memory_order_relaxed); }
  void end_self_bounded() {
    self_bounded_.fetch_sub(1, std::memory_order_relaxed);
    touch();
  }
  bool self_bounded_running() const { return self_bounded_.load(std::memory_order_relaxed) > 0; }

  // The deployment is given up: steps on other threads stop at their next check.
  void cancel() { cancelled_.store(true, std::memory_order_relaxed); }
  bool cancelled() const { return cancelled_.load(std::memory_order_relaxed); }

 private:
  std::atomic<Clock::rep> last_{0};
  std::atomic<int> self_bounded_{0};
  std::atomic<bool> cancelled_{false};
};

// Whether a deployment last moved at `last` is to be given up at `now`, with `limit`.
inline bool no_progress_for(StepProgress::Clock::time_point last, StepProgress::Clock::time_point now,
                            bool self_bounded_running, std::chrono::milliseconds limit) {
  return !self_bounded_running && now - last >= limit;
}

}  // namespace quillon::parts::deploy
