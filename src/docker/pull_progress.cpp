#include "docker/pull_progress.hpp"

#include <algorithm>

namespace quillon::docker {

std::uint64_t PullRateWatch::downloaded() const {
  std::uint64_t sum = 0;
  for (const auto& [id, bytes] : downloaded_) sum += bytes;
  return sum;
}

void PullRateWatch::item(const nlohmann::json& j, Clock::time_point now) {
  if (!j.is_object()) return;
  auto id_it = j.find("id");
  auto status_it = j.find("status");
  if (id_it == j.end() || !id_it->is_string() || status_it == j.end() || !status_it->is_string()) return;
  const std::string id = id_it->get<std::string>();
  const std::string status = status_it->get<std::string>();
  if (status == "Pulling fs layer" || status == "Waiting" || status == "Downloading") {
    pending_.insert(id);
    if (status == "Downloading") {
      if (auto d = j.find("progressDetail"); d != j.end() && d->is_object()) {
        if (auto c = d->find("current"); c != d->end() && c->is_number_unsigned()) {
          auto& bytes = downloaded_[id];
          bytes = std::max(bytes, c->get<std::uint64_t>());
        }
      }
    }
  } else if (status == "Download complete" || status == "Verifying Checksum" || status == "Extracting" ||
             status == "Pull complete" || status == "Already exists") {
    pending_.erase(id);
  } else {
    return;
  }
  if (pending_.empty()) {
    meter_.reset();
    return;
  }
  if (!meter_) {
    meter_.emplace(rule_, now);
    meter_->set_total(downloaded());
    meter_->restart(now);
  } else {
    meter_->set_total(downloaded());
  }
}

bool PullRateWatch::too_slow(Clock::time_point now) { return meter_ && meter_->too_slow(now); }

}  // namespace quillon::docker
