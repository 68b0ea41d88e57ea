// The log position store: file format, modes, loading that creates, the 60-second step
// back, refused ids, and atomic rewrites.
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "deploy_support.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "util/time.hpp"

using namespace quillon;
using namespace deploy_test;
using parts::cc::program_logs::LogPositionData;
using parts::cc::program_logs::LogPositions;
namespace fs = std::filesystem;

namespace {

TEST(LogPositions, LoadingAnUnknownProgramCreatesItsFileInTheFixedDirectory) {
  const std::string id = unique_name("lp-new");
  const std::string file = "/opt/corvane/programs/log_positions/" + id + ".json";
  auto loaded = LogPositions::load(id);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(loaded->last_position.empty());
  EXPECT_FALSE(loaded->refresh_tailing);
  EXPECT_EQ(slurp(file), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(file), 0640);
  fs::remove(file);
}

TEST(LogPositions, CreatesMissingDirectoriesWith0750AndRewritesWith0640) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/a/log_positions";
  LogPositions p;
  p.last_position["prog"] = LogPositionData{"1704164585123456"};
  p.refresh_tailing = true;
  ASSERT_TRUE(p.save_in(dir, "prog"));
  EXPECT_EQ(mode_of(dir), 0750);
  EXPECT_EQ(slurp(dir + "/prog.json"),
            R"({"last_position":{"prog":{"timestamp":"1704164585123456"}},"refresh_tailing":true})");
  // A file whose mode was changed gets 0640 back, and no temporary file is left over.
  ::chmod((dir + "/prog.json").c_str(), 0600);
  ASSERT_TRUE(p.save_in(dir, "prog"));
  EXPECT_EQ(mode_of(dir + "/prog.json"), 0640);
  EXPECT_EQ(list_dir(dir), std::vector<std::string>{"prog.json"});

  auto back = LogPositions::load_in(dir, "prog");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_timestamp("prog"), "1704164585123456");
  EXPECT_EQ(back->get_timestamp("other"), std::nullopt);
  EXPECT_TRUE(back->refresh_tailing);
}

TEST(LogPositions, ReadingIsStrictAboutKeysAndTypesButIgnoresUnknownKeys) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {R"({"last_position":{"p":{"timestamp":"5","x":1}},"refresh_tailing":false,"extra":[1]})", true},
      {R"({"last_position":{}})", false},                                // refresh_tailing missing
      {R"({"refresh_tailing":false})", false},                           // last_position missing
      {R"({"last_position":{"p":{}},"refresh_tailing":false})", false},  // timestamp missing
      {R"({"last_position":{"p":{"timestamp":5}},"refresh_tailing":false})", false},
      {R"({"last_position":{},"refresh_tailing":"false"})", false},
      {R"({"last_position":[],"refresh_tailing":false})", false},
      {R"({"last_position":{},"refresh_tailing":fal)", false},  // torn file
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bool(LogPositions::from_json_text(c.text)), c.ok) << c.text;
}

// Records in the form this agent writes are read without the JSON parser; everything else
// goes through it. Both ways must give the same record, and the same refusals.
TEST(LogPositions, PlainRecordsReadAsTheParserReadsThem) {
  const char* texts[] = {
      R"({"last_position":{},"refresh_tailing":false})",
      R"({"last_position":{},"refresh_tailing":true})",
      R"({"last_position":{"p":{"timestamp":"1704164585123456"}},"refresh_tailing":false})",
      R"({"last_position":{"p":{"timestamp":"-59500000"}},"refresh_tailing":true})",
      R"({"last_position":{"p":{"timestamp":""}},"refresh_tailing":false})",
      R"({"last_position":{"p":{"timestamp":"12 a"}},"refresh_tailing":false})",     // not digits
      R"({"last_position":{"p":{"timestamp":"1\u0032"}},"refresh_tailing":false})",  // escaped
      R"({"last_position":{"px":{"timestamp":"1"}},"refresh_tailing":false})",       // another id
      R"({"last_position":{"q":{"timestamp":"1"},"p":{"timestamp":"2"}},"refresh_tailing":false})",
      R"({"last_position":{"p":{"timestamp":"1"}},"refresh_tailing":false} )",  // white space
      R"({"last_position":{"p":{"timestamp":"1"}},"refresh_tailing":false}x)",  // trailing junk
      R"({"last_position":{"p":{"timestamp":"1"}},"refresh_tailing":fals})",
      R"({"last_position":{"p":{"timestamp":"1"}}})",
      R"({"last_position":{"p":{"timestamp":"1"})",
  };
  TempDir tmp;
  for (const char* text : texts) {
    std::ofstream(tmp.path() + "/p.json", std::ios::trunc) << text;
    auto loaded = LogPositions::load_in(tmp.path(), "p");
    auto parsed = LogPositions::from_json_text(text);
    ASSERT_EQ(bool(loaded), bool(parsed)) << text;
    EXPECT_EQ(parts::cc::program_logs::refresh_tailing_in(tmp.path(), "p"), parsed && parsed->refresh_tailing) << text;
    if (!parsed) continue;
    EXPECT_EQ(loaded->refresh_tailing, parsed->refresh_tailing) << text;
    ASSERT_EQ(loaded->last_position.size(), parsed->last_position.size()) << text;
    for (const auto& [id, data] : parsed->last_position) EXPECT_EQ(loaded->get_timestamp(id), data.timestamp) << text;
  }
}

// The per-line update keeps what else the file holds, writes the plain form when the program
// is alone in it, and creates a missing file the way loading does.
TEST(LogPositions, PerLineUpdateKeepsOtherEntriesAndCreatesMissingFiles) {
  TempDir tmp;
  namespace pl = parts::cc::program_logs;
  auto at = [](const char* ts) { return std::optional<util::Instant>(*util::parse_rfc3339(ts)); };
  std::ofstream(tmp.path() + "/p.json") << R"({"last_position":{"q":{"timestamp":"7"}},"refresh_tailing":true,"x":1})";
  pl::update_log_position_at_in(tmp.path(), "p", "2024-01-02T03:04:05Z", at("2024-01-02T03:04:05Z"));
  auto back = LogPositions::load_in(tmp.path(), "p");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_timestamp("q"), "7");
  EXPECT_EQ(back->get_timestamp("p"), "1704164585000000");
  EXPECT_FALSE(back->refresh_tailing);

  EXPECT_FALSE(pl::refresh_tailing_in(tmp.path(), "new"));
  EXPECT_EQ(slurp(tmp.path() + "/new.json"), R"({"last_position":{},"refresh_tailing":false})");
  pl::update_log_position_at_in(tmp.path(), "new", "2024-01-02T03:04:05.5Z", at("2024-01-02T03:04:05.5Z"));
  EXPECT_EQ(slurp(tmp.path() + "/new.json"),
            R"({"last_position":{"new":{"timestamp":"1704164585500000"}},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(tmp.path() + "/new.json"), 0640);

  // An id the plain form cannot hold as it is still gets a record the parser reads back.
  const std::string odd = "odd \"id\" \xc3\xa9";
  pl::update_log_position_at_in(tmp.path(), odd, "2024-01-02T03:04:05Z", at("2024-01-02T03:04:05Z"));
  auto odd_back = LogPositions::load_in(tmp.path(), odd);
  ASSERT_TRUE(odd_back);
  EXPECT_EQ(odd_back->get_timestamp(odd), "1704164585000000");

  // A missing directory is made (0750) by the first save.
  const std::string dir = tmp.path() + "/made/log_positions";
  pl::update_log_position_at_in(dir, "p", "2024-01-02T03:04:05Z", at("2024-01-02T03:04:05Z"));
  EXPECT_EQ(mode_of(dir), 0750);
  EXPECT_EQ(LogPositions::load_in(dir, "p")->get_timestamp("p"), "1704164585000000");
}

TEST(LogPositions, UpdateStoresTheLineTimeMinusSixtySecondsInMicroseconds) {
  struct Case {
    const char* timestamp;
    const char* stored;
  };
  const Case cases[] = {
      {"2024-01-02T03:04:05.123456789Z", "1704164585123456"},  // sub-microsecond digits dropped
      {"2024-01-02T05:04:05.5+02:00", "1704164585500000"},     // the UTC instant
      {"1970-01-01T00:00:00.5Z", "-59500000"},                 // before the epoch after the step back
  };
  TempDir tmp;
  for (const auto& c : cases) {
    const std::string id = unique_name("upd");
    LogPositions seeded;
    seeded.refresh_tailing = true;
    ASSERT_TRUE(seeded.save_in(tmp.path(), id));
    parts::cc::program_logs::update_log_position_in(tmp.path(), id, c.timestamp);
    EXPECT_EQ(slurp(tmp.path() + "/" + id + ".json"),
              fmt::format(R"({{"last_position":{{"{}":{{"timestamp":"{}"}}}},"refresh_tailing":false}})", id, c.stored))
        << c.timestamp;
  }
}

TEST(LogPositions, UpdateWithAnUnparsableTimestampLogsAndStoresNothingButTheFileExists) {
  LogCapture logs;
  runtime::Runtime rt(1);
  const std::string id = unique_name("lp-bad");
  const std::string file = "/opt/corvane/programs/log_positions/" + id + ".json";
  run_on(rt, parts::cc::program_logs::update_log_position(id, ""));
  EXPECT_TRUE(logs.contains("DEBUG", "Failed to parse log timestamp: "));
  EXPECT_EQ(slurp(file), R"({"last_position":{},"refresh_tailing":false})");
  fs::remove(file);
}

TEST(LogPositions, ACorruptFileFailsToLoadAndTheNextUpdateReplacesIt) {
  TempDir tmp;
  std::ofstream(tmp.path() + "/p.json") << R"({"last_position":{"p":{"timestamp":"1"}}})";
  EXPECT_FALSE(LogPositions::load_in(tmp.path(), "p"));
  parts::cc::program_logs::update_log_position_in(tmp.path(), "p", "2024-01-02T03:04:05Z");
  auto back = LogPositions::load_in(tmp.path(), "p");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get_timestamp("p"), "1704164585000000");
}

TEST(LogPositions, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir tmp;
  const std::string file = tmp.path() + "/p.json", real = tmp.path() + "/real.json";
  const std::string record = R"({"last_position":{"p":{"timestamp":"1"}},"refresh_tailing":true})";
  std::ofstream(real) << record;
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  std::vector<Case> cases = {
      {"a symbolic link to a good record", [&] { fs::create_symlink(real, file); }},
      // Nobody writes to it: a blocking open or read would never return.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"a directory", [&] { fs::create_directory(file); }},
      {"a record padded past the limit", [&] { std::ofstream(file) << record << std::string(65 * 1024, ' '); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(file);
    c.make();
    EXPECT_FALSE(LogPositions::load_in(tmp.path(), "p"));
    EXPECT_FALSE(parts::cc::program_logs::refresh_tailing_in(tmp.path(), "p"));
  }
  fs::remove_all(file);
  fs::copy_file(real, file);
  auto good = LogPositions::load_in(tmp.path(), "p");
  ASSERT_TRUE(good);
  EXPECT_TRUE(good->refresh_tailing);
}

TEST(LogPositions, IdsThatAreNotOnePlainFileNameAreRefusedWithoutTouchingTheDisk) {
  TempDir tmp;
  const std::string dir = tmp.path() + "/positions";
  for (const std::string& id :
       std::vector<std::string>{"", ".", "..", "a/b", "../x", "/abs", "a\\b", std::string("a\0b", 3)}) {
    EXPECT_FALSE(LogPositions::load_in(dir, id)) << id;
    EXPECT_FALSE(LogPositions{}.save_in(dir, id)) << id;
    parts::cc::program_logs::update_log_position_in(dir, id, "2024-01-02T03:04:05Z");
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(parts::cc::program_logs::is_safe_program_id("prog-1.v2_x"));
}

// A reader racing a writer must always see a whole record: a torn file would make the
// tailer fall back to shipping the program's whole log again.
struct RacedLoads {
  int reads = 0;
  int failures = 0;
};

// Loads the program's record over and over while `writes` runs in another thread.
RacedLoads load_while(const std::string& dir, const std::string& id, const std::function<void()>& writes) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    writes();
    stop = true;
  });
  RacedLoads out;
  while (!stop) {
    ++out.reads;
    if (!LogPositions::load_in(dir, id)) ++out.failures;
  }
  writer.join();
  return out;
}

TEST(LogPositions, AReaderNeverSeesAHalfWrittenFile) {
  TempDir tmp;
  LogPositions big;
  // ~60 KB: far more than one write, so a file rewritten in place would be caught half-done.
  for (int i = 0; i < 1500; ++i) big.last_position["program-" + std::to_string(i)] = {std::to_string(i) + "000000"};
  ASSERT_TRUE(big.save_in(tmp.path(), "p"));
  int writes = 0;
  const auto raced = load_while(tmp.path(), "p", [&] {
    for (int i = 0; i < 120; ++i) {
      big.refresh_tailing = (i % 2) == 0;
      if (big.save_in(tmp.path(), "p")) ++writes;
    }
  });
  EXPECT_EQ(writes, 120);
  EXPECT_GT(raced.reads, 0);
  EXPECT_EQ(raced.failures, 0);
}

// The tailer's per-line saves each put a new file in place of the program's file. Whatever
// else happens to the directory meanwhile (another writer, the file removed, its mode
// changed, the directory removed), the file holds the last record saved with mode 0640, and
// nothing else is left beside it.
TEST(LogPositions, PerLineSavesLeaveTheLastRecordAndNothingElse) {
  namespace pl = parts::cc::program_logs;
  auto at = [](const char* ts) { return std::optional<util::Instant>(*util::parse_rfc3339(ts)); };
  auto record = [](const char* stored) {
    return fmt::format(R"({{"last_position":{{"p":{{"timestamp":"{}"}}}},"refresh_tailing":false}})", stored);
  };
  TempDir tmp;
  const std::string dir = tmp.path() + "/log_positions";
  const std::string file = dir + "/p.json";
  auto others = [&] {
    std::vector<std::string> out;
    for (const auto& name : list_dir(dir))
      if (name != "p.json") out.push_back(name);
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    const char* timestamp;
    const char* stored;
  };
  const std::vector<Step> steps = {
      {"no directory yet", [] {}, "2024-01-02T03:04:05Z", "1704164585000000"},
      {"file present", [] {}, "2024-01-02T03:04:06Z", "1704164586000000"},
      {"shorter record", [] {}, "1970-01-01T00:00:00.5Z", "-59500000"},
      {"longer again", [] {}, "2024-01-02T03:04:07.25Z", "1704164587250000"},
      {"another writer saved meanwhile",
       [&] {
         LogPositions other;
         other.refresh_tailing = true;
         ASSERT_TRUE(other.save_in(dir, "p"));
       },
       "2024-01-02T03:04:08Z", "1704164588000000"},
      {"file removed", [&] { fs::remove(file); }, "2024-01-02T03:04:09Z", "1704164589000000"},
      {"mode changed by someone", [&] { fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write); },
       "2024-01-02T03:04:10.5Z", "1704164590500000"},
      {"that file saved into again", [] {}, "2024-01-02T03:04:11Z", "1704164591000000"},
      {"directory removed", [&] { fs::remove_all(dir); }, "2024-01-02T03:04:12Z", "1704164592000000"},
      {"after that", [] {}, "2024-01-02T03:04:13Z", "1704164593000000"},
  };
  for (const auto& step : steps) {
    step.before();
    pl::update_log_position_at_in(dir, "p", step.timestamp, at(step.timestamp));
    EXPECT_EQ(slurp(file), record(step.stored)) << step.what;
    EXPECT_EQ(mode_of(file), 0640) << step.what;
    EXPECT_EQ(others(), std::vector<std::string>{}) << step.what;
  }
}

// What a save killed half-way leaves (temporary files, and spares of older agents) is
// removed for the program once a minute old, and nothing else: a save under way keeps
// its temporary file.
TEST(LogPositions, SaveLeftoversOfTheProgramAreRemovedAndNothingElse) {
  TempDir tmp;
  const std::string fresh = ".p.json.00000000000000aa.tmp";
  const std::vector<std::string> stale = {".p.json.0123456789abcdef.spare", ".p.json.ffffffffffffffff.spare",
                                          ".p.json.0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {"p.json",
                                         "q.json",
                                         ".q.json.0123456789abcdef.spare",
                                         ".q.json.0123456789abcdef.tmp",
                                         ".p.json.json.0123456789abcdef.spare",
                                         ".p.json.0123456789ABCDEF.spare",
                                         ".p.json.0123.spare",
                                         ".p.json.0123456789abcdef.tmpx",
                                         "x.p.json.0123456789abcdef.spare"};
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& names : {stale, kept}) {
    for (const auto& name : names) {
      std::ofstream(tmp.path() + "/" + name) << "x";
      fs::last_write_time(tmp.path() + "/" + name, old);
    }
  }
  std::ofstream(tmp.path() + "/" + fresh) << "x";
  parts::cc::program_logs::remove_save_leftovers_in(tmp.path(), "p");
  auto want = kept;
  want.push_back(fresh);
  std::sort(want.begin(), want.end());
  auto left = list_dir(tmp.path());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, want);
}

// Readers racing the tailer's per-line saves (records of changing length) and another
// writer always find a whole record.
TEST(LogPositions, AReaderNeverSeesAHalfWrittenPerLineSave) {
  namespace pl = parts::cc::program_logs;
  TempDir tmp;
  LogPositions big;
  for (int i = 0; i < 1500; ++i) big.last_position["program-" + std::to_string(i)] = {std::to_string(i) + "000000"};
  ASSERT_TRUE(big.save_in(tmp.path(), "p"));
  const char* stamps[] = {"2024-01-02T03:04:05Z", "1970-01-01T00:00:00.5Z"};
  const auto raced = load_while(tmp.path(), "p", [&] {
    for (int i = 0; i < 150; ++i) {
      pl::update_log_position_at_in(tmp.path(), "p", stamps[i % 2], util::parse_rfc3339(stamps[i % 2]).value());
      if (i % 10 == 0) (void)big.save_in(tmp.path(), "p");
    }
  });
  EXPECT_GT(raced.reads, 0);
  EXPECT_EQ(raced.failures, 0);
  EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"p.json"});
}

// A position that only moves forward is written at most every kPositionSaveSpacing, of the
// clock or of log time; anything else that changes the record writes at once, the waiting
// position with it.
TEST(LogPositions, SavesAreSpacedWhileThePositionOnlyMovesForward) {
  namespace pl = parts::cc::program_logs;
  using std::chrono::seconds;
  TempDir tmp;
  const std::string id = "p", file = tmp.path() + "/p.json";
  // Holds, releases and flushes write at the real time, which stays within a second of t0.
  const auto t0 = std::chrono::steady_clock::now();
  // The spacing in seconds (more than 3): the steps below are placed around its multiples.
  const int S = static_cast<int>(pl::kPositionSaveSpacing.count());
  static_assert(pl::kPositionSaveSpacing > seconds(3));
  // Line times: second n of 2024-01-02T03:04:00Z; stored: that minus 60 s, in microseconds.
  auto line = [](int n) { return util::Instant{1704164640 + n, 0}; };
  auto stored = [](int n) { return std::to_string((1704164640LL + n - 60) * 1'000'000); };
  auto on_file = [&]() -> std::string {
    auto p = LogPositions::load_in(tmp.path(), id);
    return p && p->get_timestamp(id) ? *p->get_timestamp(id) : "none";
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string file;  // the stored position afterwards
    bool waiting;      // a position waits to be written
  };
  const std::vector<Step> steps = {
      {"first batch: written at once", [&] { pl::advance_log_position_in(tmp.path(), id, line(1), t0); }, stored(1),
       false},
      {"2 s later: waits", [&] { pl::advance_log_position_in(tmp.path(), id, line(2), t0 + seconds(2)); }, stored(1),
       true},
      {"a second before the spacing: still waits",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(S - 1), t0 + seconds(S - 1)); }, stored(1), true},
      {"an older line: nothing", [&] { pl::advance_log_position_in(tmp.path(), id, line(0), t0 + seconds(S - 1)); },
       stored(1), true},
      {"due check early: waits", [&] { pl::flush_due_log_position_in(tmp.path(), id, t0 + seconds(S - 1)); }, stored(1),
       true},
      {"due check at the spacing: written", [&] { pl::flush_due_log_position_in(tmp.path(), id, t0 + seconds(S)); },
       stored(S - 1), false},
      {"a second on: waits", [&] { pl::advance_log_position_in(tmp.path(), id, line(S + 1), t0 + seconds(S + 1)); },
       stored(S - 1), true},
      {"reading the flag does not write", [&] { pl::refresh_tailing_in(tmp.path(), id); }, stored(S - 1), true},
      {"a release without a raised flag does not write", [&] { pl::release_log_position_in(tmp.path(), id); },
       stored(S - 1), true},
      {"a spacing after the last write: the next batch writes",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(2 * S + 1), t0 + seconds(2 * S + 1)); },
       stored(2 * S + 1), false},
      {"a second batch at once: waits",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(2 * S + 2), t0 + seconds(2 * S + 1)); },
       stored(2 * S + 1), true},
      {"a backlog's batch a spacing of log on: written at once",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(3 * S + 1), t0 + seconds(2 * S + 1)); },
       stored(3 * S + 1), false},
      {"two seconds on: waits",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(3 * S + 2), t0 + seconds(2 * S + 3)); },
       stored(3 * S + 1), true},
      {"a hold writes at once, with the waiting position", [&] { pl::hold_log_position_in(tmp.path(), id, ""); },
       stored(3 * S + 2), false},
      {"held: nothing moves", [&] { pl::advance_log_position_in(tmp.path(), id, line(6 * S), t0 + seconds(6 * S)); },
       stored(3 * S + 2), false},
      {"released: written at once", [&] { pl::release_log_position_in(tmp.path(), id); }, stored(3 * S + 2), false},
      {"a batch right after: waits",
       [&] { pl::advance_log_position_in(tmp.path(), id, line(3 * S + 3), t0 + seconds(1)); }, stored(3 * S + 2), true},
      {"a flush writes at once", [&] { pl::flush_log_position_in(tmp.path(), id); }, stored(3 * S + 3), false},
      {"a flush with nothing waiting does nothing", [&] { pl::flush_log_position_in(tmp.path(), id); },
       stored(3 * S + 3), false},
      {"waits again", [&] { pl::advance_log_position_in(tmp.path(), id, line(3 * S + 4), t0 + seconds(1)); },
       stored(3 * S + 3), true},
      {"the start-program handler's position wins", [&] { pl::store_log_position_in(tmp.path(), id, 42); }, "42",
       false},
      {"and nothing older follows it", [&] { pl::flush_log_position_in(tmp.path(), id); }, "42", false},
  };
  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(on_file(), step.file) << step.what;
    EXPECT_EQ(pl::log_position_save_due_in(tmp.path(), id).has_value(), step.waiting) << step.what;
    EXPECT_EQ(list_dir(tmp.path()), std::vector<std::string>{"p.json"}) << step.what;
  }
  // A stream about to open resumes from the waiting position, not the older one on file.
  pl::advance_log_position_in(tmp.path(), id, line(50), std::chrono::steady_clock::now());
  pl::advance_log_position_in(tmp.path(), id, line(51), std::chrono::steady_clock::now());
  auto resume = pl::stored_log_position_in(tmp.path(), id);
  ASSERT_TRUE(resume) << resume.error();
  EXPECT_EQ(*resume, stored(51));
  // A waiting position that cannot be written is tried again after the interval, not at
  // once (an idle tailer waking for it would spin).
  fs::remove(file);
  fs::create_directory(file);
  const auto later = std::chrono::steady_clock::now() + seconds(10);
  pl::flush_due_log_position_in(tmp.path(), id, later);
  auto due = pl::log_position_save_due_in(tmp.path(), id);
  ASSERT_TRUE(due);
  EXPECT_GE(*due, later + pl::kPositionSaveSpacing);
  fs::remove(file);
}

// The folder's budget: forward-only saves in rounds, one every kPositionSaveSpacing times the
// number of waiting programs, every program waiting when a round opens saving in it; so one
// program saves every spacing, each of N programs about every N spacings, and the folder
// about once per spacing on average, its saves grouped. A tailer that wakes when its save is
// due gets it (it does not spin).
TEST(LogPositions, ForwardSavesOfAllProgramsShareOneBudget) {
  namespace pl = parts::cc::program_logs;
  using namespace std::chrono;
  const auto spacing = duration_cast<milliseconds>(pl::kPositionSaveSpacing);
  for (int n : {1, 8}) {
    SCOPED_TRACE(testing::Message() << n << " programs");
    TempDir tmp;
    const auto t0 = steady_clock::now();
    // Line times follow the clock: ms after 2024-01-02T03:04:00Z.
    auto line = [](milliseconds at) {
      return util::Instant{1704164640 + at.count() / 1000, static_cast<std::uint32_t>(at.count() % 1000) * 1'000'000};
    };
    std::vector<std::string> ids, on_file;
    for (int i = 0; i < n; ++i) {
      ids.push_back("p" + std::to_string(i));
      pl::store_log_position_in(tmp.path(), ids.back(), (1704164640LL - 60) * 1'000'000);
      on_file.push_back(slurp(tmp.path() + "/" + ids.back() + ".json").value_or(""));
    }
    std::vector<std::vector<milliseconds>> rounds;  // the times of the saves of each round
    std::vector<std::vector<milliseconds>> per_program(n);
    std::size_t saves = 0;
    const milliseconds step{100}, batch_every{1500}, run{360'000};
    for (milliseconds at{0}; at < run; at += step) {
      const auto now = t0 + at;
      for (int i = 0; i < n; ++i) {
        // A batch every 1.5 s, the programs' batches staggered; between them a tailer wakes
        // when its save is due, and then no longer waits.
        if ((at + milliseconds(100 * i)) % batch_every == milliseconds(0)) {
          pl::advance_log_position_in(tmp.path(), ids[i], line(at), now);
        } else if (auto due = pl::log_position_save_due_in(tmp.path(), ids[i]); due && *due <= now) {
          pl::flush_due_log_position_in(tmp.path(), ids[i], now);
          EXPECT_FALSE(pl::log_position_save_due_in(tmp.path(), ids[i])) << "woken for nothing at " << at.count();
        }
        auto text = slurp(tmp.path() + "/" + ids[i] + ".json").value_or("");
        if (text != on_file[i]) {
          ++saves;
          per_program[i].push_back(at);
          if (rounds.empty() || at - rounds.back().front() >= spacing) rounds.emplace_back();
          rounds.back().push_back(at);
        }
        on_file[i] = std::move(text);
      }
    }
    ASSERT_GE(rounds.size(), 3u);
    for (std::size_t r = 1; r < rounds.size(); ++r) {
      EXPECT_GE(rounds[r].front() - rounds[r - 1].front(), spacing * n) << "round " << r;
      // Every program saves in each round, all within one step.
      if (r + 1 < rounds.size()) {
        EXPECT_EQ(rounds[r].size(), static_cast<std::size_t>(n)) << "round " << r;
        EXPECT_EQ(rounds[r].back(), rounds[r].front()) << "round " << r;
      }
    }
    // About one save per spacing on average, and no fewer than a round every N spacings and
    // a batch allows.
    EXPECT_LE(saves, static_cast<std::size_t>(run / spacing) + n);
    EXPECT_GE(rounds.size(), static_cast<std::size_t>(run / (spacing * n + batch_every)));
    for (int i = 0; i < n; ++i) {
      ASSERT_FALSE(per_program[i].empty()) << ids[i];
      for (std::size_t k = 1; k < per_program[i].size(); ++k) {
        EXPECT_GE(per_program[i][k] - per_program[i][k - 1], spacing) << ids[i] << " save " << k;
        EXPECT_LE(per_program[i][k] - per_program[i][k - 1], spacing * n + batch_every) << ids[i] << " save " << k;
      }
    }
  }
}

// A round opens the number of waiting programs times the spacing after the last, and every
// position that waited when it opened saves in it, also one whose tailer comes late; one that
// began waiting later waits for the next round. What writes at once still does, the waiting
// position with it, while others wait.
TEST(LogPositions, EveryPositionWaitingWhenARoundOpensSavesInItAndImmediateWritesStayImmediate) {
  namespace pl = parts::cc::program_logs;
  using std::chrono::seconds;
  TempDir tmp;
  auto line = [](int n) { return util::Instant{1704164640 + n, 0}; };
  auto stored = [](int n) { return std::to_string((1704164640LL + n - 60) * 1'000'000); };
  auto on_file = [&](const std::string& id) -> std::string {
    auto p = LogPositions::load_in(tmp.path(), id);
    return p && p->get_timestamp(id) ? *p->get_timestamp(id) : "none";
  };
  for (const char* id : {"a", "b", "c"}) pl::store_log_position_in(tmp.path(), id, (1704164640LL - 60) * 1'000'000);
  // The clock of the steps starts a spacing after those writes.
  const auto t0 = std::chrono::steady_clock::now() + pl::kPositionSaveSpacing;
  auto advance = [&](const char* id, int n, int at) {
    pl::advance_log_position_in(tmp.path(), id, line(n), t0 + seconds(at));
  };
  auto due_check = [&](const char* id, int at) { pl::flush_due_log_position_in(tmp.path(), id, t0 + seconds(at)); };
  struct Step {
    const char* what;
    std::function<void()> act;
    std::string a, b, c;  // the stored positions afterwards
  };
  const int S = static_cast<int>(pl::kPositionSaveSpacing.count());  // the steps sit around its multiples
  const std::vector<Step> steps = {
      {"a's batch opens the first round", [&] { advance("a", 1, 0); }, stored(1), stored(0), stored(0)},
      {"c waits from 1 s", [&] { advance("c", 2, 1); }, stored(1), stored(0), stored(0)},
      {"b waits from 2 s", [&] { advance("b", 3, 2); }, stored(1), stored(0), stored(0)},
      {"two wait: no round before two spacings", [&] { due_check("c", S + 1); }, stored(1), stored(0), stored(0)},
      {"b opens the round at two spacings", [&] { due_check("b", 2 * S); }, stored(1), stored(3), stored(0)},
      {"c saves in it", [&] { due_check("c", 2 * S); }, stored(1), stored(3), stored(2)},
      {"a waits", [&] { advance("a", 2 * S + 1, 2 * S + 1); }, stored(1), stored(3), stored(2)},
      {"c waits", [&] { advance("c", 2 * S + 2, 2 * S + 2); }, stored(1), stored(3), stored(2)},
      {"two wait: no round before two spacings more", [&] { due_check("a", 3 * S); }, stored(1), stored(3), stored(2)},
      {"c opens the round", [&] { due_check("c", 4 * S); }, stored(1), stored(3), stored(2 * S + 2)},
      {"c's next batch waits for the next round", [&] { advance("c", 4 * S + 1, 4 * S + 1); }, stored(1), stored(3),
       stored(2 * S + 2)},
      {"a, late, still saves in the round it waited for", [&] { due_check("a", 4 * S + 4); }, stored(2 * S + 1),
       stored(3), stored(2 * S + 2)},
      {"b waits", [&] { advance("b", 5 * S, 5 * S); }, stored(2 * S + 1), stored(3), stored(2 * S + 2)},
      {"a waits", [&] { advance("a", 5 * S + 1, 5 * S + 1); }, stored(2 * S + 1), stored(3), stored(2 * S + 2)},
      {"a hold writes at once", [&] { pl::hold_log_position_in(tmp.path(), "b", ""); }, stored(2 * S + 1),
       stored(5 * S), stored(2 * S + 2)},
      {"a flush writes at once", [&] { pl::flush_log_position_in(tmp.path(), "a"); }, stored(5 * S + 1), stored(5 * S),
       stored(2 * S + 2)},
      {"the start-program handler writes at once", [&] { pl::store_log_position_in(tmp.path(), "c", 7); },
       stored(5 * S + 1), stored(5 * S), "7"},
  };

  for (const auto& step : steps) {
    step.act();
    EXPECT_EQ(on_file("a"), step.a) << step.what;
    EXPECT_EQ(on_file("b"), step.b) << step.what;
    EXPECT_EQ(on_file("c"), step.c) << step.what;
  }
  EXPECT_FALSE(pl::log_position_save_due_in(tmp.path(), "a"));
  EXPECT_FALSE(pl::log_position_save_due_in(tmp.path(), "c"));
}

// This process is the file's only writer: while the file is the one it last read or wrote, a
// change that writes nothing (a release of a clear flag, a position that waits, the tailer's
// look at the flag) reads nothing; a file another writer put in its place is read.
TEST(LogPositions, ChangesThatWriteNothingReadNothingButAReplacedFileIsRead) {
  namespace pl = parts::cc::program_logs;
  using std::chrono::seconds;
  TempDir tmp;
  const auto t0 = std::chrono::steady_clock::now();
  auto line = [](int n) { return util::Instant{1704164640 + n, 0}; };
  auto bytes_read = [] {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
      if (key == "rchar:") return value;
    return -1LL;
  };
  ASSERT_TRUE(pl::advance_log_position_in(tmp.path(), "p", line(1), t0));
  const auto before = bytes_read();
  for (int i = 0; i < 100; ++i) {
    pl::release_log_position_in(tmp.path(), "p");
    pl::advance_log_position_in(tmp.path(), "p", line(2), t0 + seconds(1));
    (void)pl::refresh_tailing_in(tmp.path(), "p");
  }
  const auto read = bytes_read() - before;
  // 300 reads of the record (about 70 bytes each) would be over 20 000 bytes; what is left
  // is reading /proc/self/io itself.
  EXPECT_LT(read, 2000) << read << " bytes read";
  LogPositions raised;
  raised.refresh_tailing = true;
  raised.last_position["p"] = LogPositionData{"5"};
  ASSERT_TRUE(raised.save_in(tmp.path(), "p"));
  EXPECT_TRUE(pl::refresh_tailing_in(tmp.path(), "p"));
  EXPECT_FALSE(pl::advance_log_position_in(tmp.path(), "p", line(3), t0 + seconds(20)));
}

// Programs on several threads take turns in the one budget without losing a position: after
// their flushes each file holds its program's newest.
TEST(LogPositions, ProgramsOnSeveralThreadsShareTheBudgetAndKeepTheirNewest) {
  namespace pl = parts::cc::program_logs;
  TempDir tmp;
  auto line = [](int n) { return util::Instant{1704164640 + n, 0}; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string id = "p" + std::to_string(t);
      for (int i = 1; i <= 300; ++i) {
        pl::advance_log_position_in(tmp.path(), id, line(i), std::chrono::steady_clock::now());
        (void)pl::refresh_tailing_in(tmp.path(), id);
        pl::release_log_position_in(tmp.path(), id);
        if (pl::log_position_save_due_in(tmp.path(), id)) pl::flush_due_log_position_in(tmp.path(), id);
      }
      pl::flush_log_position_in(tmp.path(), id);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    const std::string id = "p" + std::to_string(t);
    auto p = LogPositions::load_in(tmp.path(), id);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->get_timestamp(id), std::to_string((1704164640LL + 300 - 60) * 1'000'000)) << id;
    EXPECT_FALSE(pl::log_position_save_due_in(tmp.path(), id)) << id;
  }
}

// A file that exists but cannot be read is no "no position": the tailer's read fails (and it
// waits), and writers leave the file as it is, except the two that set a whole new position.
TEST(LogPositions, AFileThatCannotBeReadIsLeftAloneAndReadAsAnError) {
  namespace pl = parts::cc::program_logs;
  const std::string good = R"({"last_position":{"p":{"timestamp":"1704164585000000"}},"refresh_tailing":false})";
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool replaceable;  // a directory cannot be renamed over
  };
  const std::vector<Case> cases = {
      {"a directory", [](const std::string& f) { fs::create_directory(f); }, false},
      {"an empty file", [](const std::string& f) { std::ofstream{f}; }, true},
      {"over 64 KiB", [&](const std::string& f) { std::ofstream(f) << good << std::string(65 * 1024, ' '); }, true},
      {"torn", [&](const std::string& f) { std::ofstream(f) << good.substr(0, 30); }, true},
      {"not a record", [](const std::string& f) { std::ofstream(f) << R"({"last_position":{}})"; }, true},
  };
  auto t = *util::parse_rfc3339("2024-01-02T03:05:05Z");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    const std::string file = tmp.path() + "/p.json";
    c.make(file);
    auto before = fs::is_directory(file) ? std::string("dir") : slurp(file);
    auto read = pl::stored_log_position_in(tmp.path(), "p");
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().find(file), std::string::npos) << read.error();
    EXPECT_FALSE(pl::advance_log_position_in(tmp.path(), "p", t));
    pl::hold_log_position_in(tmp.path(), "p", "2024-01-02T03:04:05Z");
    pl::release_log_position_in(tmp.path(), "p");
    pl::flush_log_position_in(tmp.path(), "p");
    EXPECT_FALSE(pl::refresh_tailing_in(tmp.path(), "p"));
    EXPECT_EQ(fs::is_directory(file) ? std::string("dir") : slurp(file), before);
    // The start-program handler's "from now on" replaces it, where a file can go.
    pl::store_log_position_in(tmp.path(), "p", 7);
    auto after = pl::stored_log_position_in(tmp.path(), "p");
    EXPECT_EQ(bool(after), c.replaceable);
    if (after) {
      EXPECT_EQ(*after, std::optional<std::string>("7"));
    }
  }
  // Only a missing file means no position; it is created.
  TempDir tmp;
  auto none = pl::stored_log_position_in(tmp.path(), "p");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_EQ(slurp(tmp.path() + "/p.json"), R"({"last_position":{},"refresh_tailing":false})");
  EXPECT_EQ(mode_of(tmp.path() + "/p.json"), 0640);
}

// A clock set back leaves the stored position (and this process's delivered mark) ahead of
// every new line: the position is moved back to now minus 60 s, once, with a warning.
TEST(LogPositions, APositionAheadOfTheClockIsMovedBackToAMinuteBeforeNow) {
  namespace pl = parts::cc::program_logs;
  LogCapture logs;
  const auto now = *util::parse_rfc3339("2024-01-02T03:04:05Z");  // 1704164645 s
  struct Case {
    const char* stored;
    std::optional<std::string> resumed;
    bool warned;
  };
  const Case cases[] = {
      {"1704164645000001", "1704164585000000", true},   // a microsecond ahead
      {"1804164645000000", "1704164585000000", true},   // years ahead
      {"1704164645000000", "1704164645000000", false},  // now is not ahead
      {"1704164000000000", "1704164000000000", false},
      {"abc", "abc", false},  // not a number: left for the tailer's rule (nothing passes)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir tmp;
    LogPositions p;
    p.last_position["p"] = LogPositionData{c.stored};
    p.refresh_tailing = true;
    ASSERT_TRUE(p.save_in(tmp.path(), "p"));
    const auto warnings = logs.messages("WARN").size();
    auto read = pl::stored_log_position_in(tmp.path(), "p", now);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, c.resumed);
    EXPECT_EQ(logs.messages("WARN").size() - warnings, c.warned ? 1u : 0u);
    auto back = LogPositions::load_in(tmp.path(), "p");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get_timestamp("p"), c.resumed);
    EXPECT_TRUE(back->refresh_tailing);  // the flag stays as it was
    // Read again: nothing more to move, no second warning.
    EXPECT_EQ(*pl::stored_log_position_in(tmp.path(), "p", now), c.resumed);
    EXPECT_EQ(logs.messages("WARN").size() - warnings, c.warned ? 1u : 0u);
  }
  // A delivered mark ahead of the clock is forgotten when a stream opens.
  TempDir tmp;
  pl::advance_log_position_in(tmp.path(), "q", util::Instant{now.seconds + 3600, 0});
  ASSERT_TRUE(pl::delivered_mark_in(tmp.path(), "q"));
  ASSERT_TRUE(pl::stored_log_position_in(tmp.path(), "q", now));
  EXPECT_FALSE(pl::delivered_mark_in(tmp.path(), "q"));
}

}  // namespace
