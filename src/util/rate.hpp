#pragma once
// The classic low-speed rule for transfers: a transfer fails when less than a minimum
// rate, averaged over a window, arrived. A silent peer and a peer that trickles a byte
// now and then both fail it, while a short pause in a fast transfer does not.
#include <chrono>
#include <cstdint>
#include <deque>
#include <string>

namespace quillon::util {

struct MinimumRate {
  // 1 KiB/s over 60 s: far below any link a device deploys over (a bundle or an image
  // layer on a mobile link moves tens of KiB/s at worst), far above a trickle.
  std::uint64_t bytes_per_second = 1024;
  std::chrono::milliseconds window = std::chrono::seconds(60);

  // "less than 1024 bytes/s over 60000 ms"
  std::string describe() const;
};

// Follows a transfer's byte count. The count is sampled at `check` calls (a caller asks
// every `step()` or more often); once a whole window lies behind, the bytes of the last
// window (at least) are compared with the rule. Memory is fixed: at most a window's worth
// of samples, one per step.
class RateMeter {
 public:
  using Clock = std::chrono::steady_clock;

  RateMeter(MinimumRate rule, Clock::time_point start);

  void add(std::uint64_t bytes) { total_ += bytes; }
  // For counts reported as a running total; never moves backwards.
  void set_total(std::uint64_t total) {
    if (total > total_) total_ = total;
  }
  std::uint64_t total() const { return total_; }

  // Starts a new measurement at `now`: no failure before a whole window has passed again.
  void restart(Clock::time_point now);

  // Samples the count at `now`; true when the last window (at least) brought too few bytes.
  bool too_slow(Clock::time_point now);

  // How often a caller should ask: a twelfth of the window (5 s for 60 s).
  Clock::duration step() const;
  const MinimumRate& rule() const { return rule_; }

 private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t total;
  };
  MinimumRate rule_;
  std::uint64_t total_ = 0;
  std::deque<Sample> samples_;
};

}  // namespace quillon::util
