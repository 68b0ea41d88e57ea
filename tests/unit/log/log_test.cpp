/*
 * Checks what the logger writes: the layout of a line, the choice of level, the filter by level
 * and target, whole lines from several threads and the escaping of control characters. Tests that
 * log share the logger's global sink and level, so each installs a lambda that copies every view
 * into a local vector, sets the level it needs, logs, and removes the sink with nullptr before it
 * asserts. The lambda refers to that local vector, so the sink must be gone before the test
 * returns.
 */
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.hpp"

using namespace quillon;

TEST(Log, LineFormat) {
  auto when = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + std::chrono::hours(10) +
              std::chrono::minutes(20) + std::chrono::seconds(30) + std::chrono::milliseconds(999);
  // The 999 ms are cut off, not rounded: the time stays at 10:20:30.
  EXPECT_EQ(log::format_line(when, log::Level::Info, "message"),
            "2024-05-01T10:20:30Z [Corvane Agent] INFO: message\n");
  // An empty message still leaves the colon and the space before the line feed.
  EXPECT_EQ(log::format_line(when, log::Level::Warn, ""), "2024-05-01T10:20:30Z [Corvane Agent] WARN: \n");
}

TEST(Log, FilterLevelFromEnvironmentValue) {
  // Names match exactly and in lower case; "DEBUG", " debug", "off", an empty value and nullptr
  // (an unset variable) fall back to Info.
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
  // Shares its first six letters with "docker", so a filter that compared bare prefixes would drop
  // this line as well.
  log::error("dockerish::thing", "kept: not the Docker library");
  log::set_sink_for_tests(nullptr);
  // Fatal on a mismatch, because the next lines index the vector.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("DEBUG: kept 1\n"), std::string::npos);
  EXPECT_NE(lines[1].find("ERROR: kept: not the Docker library"), std::string::npos);
}

TEST(Log, ConcurrentLinesNeverInterleave) {
  std::vector<std::string> chunks;
  // The vector has no lock of its own: the test relies on the logger calling the sink for one line
  // at a time.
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
    // A line cut into by another thread would break the run of 3000 'x' or part it from its line
    // feed.
    ASSERT_NE(c.find(payload + "\n"), std::string::npos);
  }
}

// Outside text inside a message (an id, an entry name, a peer's error text) cannot start
// a new line, rewrite the current one or send terminal controls: every control character
// is written escaped, the line format stays the same and a record is still one line.
TEST(Log, ControlCharactersInMessagesAreEscaped) {
  // The NUL case passes its length, 7, because a string built from the bare literal would end
  // after "nul".
  struct Case {
    std::string message;
    std::string written;
  } cases[] = {
      {"plain text, UTF-8 \xc3\xa9 and \\ kept", "plain text, UTF-8 \xc3\xa9 and \\ kept"},
      {"id\n2024-05-01T10:20:30Z [Corvane Agent] ERROR: forged",
       "id\\n2024-05-01T10:20:30Z [Corvane Agent] ERROR: forged"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\there"},  // kept: it breaks no line
      {"\x1b[2Jcleared", "\\x1b[2Jcleared"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"bell\x07 del\x7f us\x1f", "bell\\x07 del\\x7f us\\x1f"},
      {"space and tilde ~ kept", "space and tilde ~ kept"},
  };
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  log::set_level_for_tests(log::Level::Info);
  for (const auto& c : cases) log::info("quillon::parts::deploy", "Entry {}", c.message);
  log::set_sink_for_tests(nullptr);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(line.back(), '\n');
    // The time stamp takes 20 characters and a space follows, so the bracket is at 21; "[Corvane
    // Agent] INFO: " adds 22, so the message starts at 43.
    EXPECT_EQ(line.find("[Corvane Agent] INFO: "), 21u);
    EXPECT_EQ(line.substr(43), "Entry " + cases[i].written + "\n");
  }
}

// A block record keeps its own line feeds; every other control character is escaped.
TEST(Log, BlockRecordsKeepTheirLineFeedsOnly) {
  std::vector<std::string> lines;
  log::set_sink_for_tests([&](std::string_view l) { lines.emplace_back(l); });
  log::set_level_for_tests(log::Level::Debug);
  // The block keeps line feeds, so the caller escapes the outside value first; otherwise the one
  // in "na\nme" would split the table row.
  log::debug_block("quillon::channel_manager::manager", "\n| {} |\n| b |", log::escape("na\nme\x1b"));
  log::set_sink_for_tests(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG: \n| na\\nme\\x1b |\n| b |\n"), std::string::npos) << lines[0];
  EXPECT_EQ(log::escape("a\nb\rc", true), "a\nb\\rc");
}
