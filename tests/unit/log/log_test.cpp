#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"

using namespace quillon;

TEST(Log, LineFormat) {
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10) +
              std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::milliseconds(999);
  EXPECT_EQ(log::format_line(when, log::Level::Info, "message"),
            "2024-05-01T10:20:30Z [Corvane Agent] INFO: message\n");
  EXPECT_EQ(log::format_line(when, log::Level::Warn, ""), "2024-05-01T10:20:30Z [Corvane Agent] WARN: \n");
}

TEST(Log, FilterLevelFromEnvironmentValue) {
  struct Case {
    const char* value;
    log::Level level;
  } cases[] = {
      {"error", log::Level::Error}, {"warn", log::Level::Warn},   {"info", log::Level::Info},
      {"debug", log::Level::Debug}, {"trace", log::Level::Trace}, {"DEBUG", log::Level::Info},
      {"off", log::Level::Info},    {"", log::Level::Info},       {nullptr, log::Level::Info},
      {" debug", log::Level::Info},
  };
  for (auto& c : cases) EXPECT_EQ(log::parse_level(c.value), c.level) << (c.value ? c.value : "(unset)");
}

TEST(Log, LevelAndClientLibraryTargetsFiltered) {
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  log::set_level_for_tests(log::Level::Debug);
  log::debug("quillon::parts::cc", "kept {}", 1);
  log::trace("quillon::parts::cc", "dropped by level");
  log::error("net::http", "dropped: HTTP client library");
  log::error("docker", "dropped: Docker client library");
  log::error("dockerish::thing", "kept: not the Docker library");
  log::set_sink_for_tests(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG: kept 1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR: kept: not the Docker library"), std::string::npos);
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> chunks;
  log::set_sink_for_tests([&](std::string_view l) { chunks.emplace_back(l); });
  log::set_level_for_tests(log::Level::Info);
  std::vector<std::thread> threads;
  const std::string payload(3000, 'x');
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log::info("quillon", "{}:{}:{}", t, i, payload);
    });
  for (auto& t : threads) t.join();
  log::set_sink_for_tests(nullptr);
  ASSERT_EQ(chunks.size(), 8u * 200u);
  for (auto& c : chunks) {
    ASSERT_EQ(c.back(), '\n');
    ASSERT_EQ(std::count(c.begin(), c.end(), '\n'), 1);
    ASSERT_NE(c.find(payload + "\n"), std::string::npos);
  }
}
