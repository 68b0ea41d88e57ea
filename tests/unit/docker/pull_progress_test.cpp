// The minimum rate of an image pull, measured from the engine's progress items on a clock
// of the test's own.
#include <gtest/gtest.h>

#include <string>

#include "docker/pull_progress.hpp"

using namespace quillon::docker;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {
const auto t0 = PullRateWatch::Clock::time_point{} + 1000h;

json downloading(const std::string& id, std::uint64_t current) {
  return {{"status", "Downloading"}, {"progressDetail", {{"current", current}, {"total", 10000000}}}, {"id", id}};
}
json status(const std::string& id, const std::string& text) { return {{"status", text}, {"id", id}}; }
}  // namespace

// The engine keeps reporting while a registry trickles: the bytes reported decide.
TEST(PullRateWatch, ATrickledLayerFailsWhileProgressKeepsComing) {
  PullRateWatch watch({1024, 60s});
  watch.item({{"status", "Pulling from corvane/app"}, {"id", "latest"}}, t0);
  watch.item(status("a", "Pulling fs layer"), t0);
  watch.item(status("b", "Pulling fs layer"), t0);
  bool failed = false;
  int s = 1;
  for (; s <= 120 && !failed; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    watch.item(downloading("a", 100u * static_cast<unsigned>(s)), now);  // 100 bytes/s, an item each second
    watch.item(status("b", "Waiting"), now);
    failed = watch.too_slow(now);
  }
  EXPECT_TRUE(failed);
  EXPECT_EQ(s - 1, 60);
}

TEST(PullRateWatch, FastLayersAndPhasesWithoutDownloadsPass) {
  PullRateWatch watch({1024, 60s});
  // Two layers at 50 KiB/s together; the counts are per layer, the rule is on their sum.
  watch.item(status("a", "Pulling fs layer"), t0);
  watch.item(status("b", "Pulling fs layer"), t0);
  for (int s = 1; s <= 100; ++s) {
    const auto now = t0 + std::chrono::seconds(s);
    watch.item(downloading("a", 25600u * static_cast<unsigned>(s)), now);
    watch.item(downloading("b", 25600u * static_cast<unsigned>(s)), now);
    EXPECT_FALSE(watch.too_slow(now)) << s;
  }
  // Once every layer is downloaded, a long extraction (no byte downloaded) is no failure.
  watch.item(status("a", "Download complete"), t0 + 101s);
  watch.item(status("b", "Verifying Checksum"), t0 + 101s);
  for (int s = 102; s <= 400; s += 10) {
    const auto now = t0 + std::chrono::seconds(s);
    watch.item({{"status", "Extracting"}, {"progressDetail", {{"current", s}}}, {"id", "a"}}, now);
    EXPECT_FALSE(watch.too_slow(now)) << s;
  }
  // An image whose layers all exist, and items of other forms, never start a measurement.
  PullRateWatch cached({1024, 60s});
  cached.item(status("c", "Already exists"), t0);
  cached.item({{"status", "Digest: sha256:0123"}}, t0);
  cached.item(json::array(), t0);
  cached.item({{"status", 7}, {"id", "d"}}, t0);
  EXPECT_FALSE(cached.too_slow(t0 + 600s));
}

// A layer pending after a phase without downloads is measured from then on, not from the
// start of the pull.
TEST(PullRateWatch, ANewPendingLayerStartsAFreshWindow) {
  PullRateWatch watch({1024, 60s});
  watch.item(status("a", "Pulling fs layer"), t0);
  watch.item(downloading("a", 200000), t0 + 10s);
  watch.item(status("a", "Pull complete"), t0 + 11s);
  watch.item(status("b", "Pulling fs layer"), t0 + 200s);
  EXPECT_FALSE(watch.too_slow(t0 + 259s));
  EXPECT_TRUE(watch.too_slow(t0 + 260s));
}
