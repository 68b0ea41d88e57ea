#pragma once
// The minimum rate of an image pull, measured by the bytes its progress stream reports as
// downloaded. The engine keeps sending progress items while a registry trickles a layer,
// so a silent stream is not the only sign of a stuck pull.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "util/rate.hpp"

namespace quillon::docker {

class PullRateWatch {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PullRateWatch(util::MinimumRate rule = {}) : rule_(rule) {}

  // One progress item ({"id":..,"status":..,"progressDetail":{"current":..}}) seen at `now`.
  // The rule applies only while some layer is still to be downloaded ("Pulling fs layer",
  // "Waiting", "Downloading"); a new measurement starts each time one is.
  void item(const nlohmann::json& j, Clock::time_point now);
  // True once the layers still downloading moved less than the minimum over a window.
  bool too_slow(Clock::time_point now);
  const util::MinimumRate& rule() const { return rule_; }

 private:
  std::uint64_t downloaded() const;

  util::MinimumRate rule_;
  std::map<std::string, std::uint64_t> downloaded_;  // bytes per layer id, the most reported
  std::set<std::string> pending_;                    // layers not yet downloaded
  std::optional<util::RateMeter> meter_;             // while a layer is pending
};

}  // namespace quillon::docker
