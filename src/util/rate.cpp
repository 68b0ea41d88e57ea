#include "util/rate.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillon::util {

std::string MinimumRate::describe() const {
  return fmt::format("less than {} bytes/s over {} ms", bytes_per_second, window.count());
}

RateMeter::RateMeter(MinimumRate rule, Clock::time_point start) : rule_(rule) { restart(start); }

void RateMeter::restart(Clock::time_point now) {
  samples_.clear();
  samples_.push_back({now, total_});
}

RateMeter::Clock::duration RateMeter::step() const {
  return std::max<Clock::duration>(std::chrono::duration_cast<Clock::duration>(rule_.window) / 12,
                                   std::chrono::milliseconds(1));
}

bool RateMeter::too_slow(Clock::time_point now) {
  // One sample per step is enough to measure a window within a step.
  if (now - samples_.back().at >= step()) samples_.push_back({now, total_});
  // Keep the newest sample that is at least a window old (the start of the measurement).
  const auto window_start = now - rule_.window;
  while (samples_.size() > 1 && samples_[1].at <= window_start) samples_.pop_front();
  const Sample& first = samples_.front();
  if (first.at > window_start) return false;  // less than a window measured so far
  const auto elapsed_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - first.at).count());
  const std::uint64_t moved = total_ - first.total;
  // moved / elapsed < rate, without division.
  return moved * 1000 < rule_.bytes_per_second * elapsed_ms;
}

}  // namespace quillon::util
