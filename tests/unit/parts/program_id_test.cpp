// Program ids from the cloud become folder and file names: every plain name but the positions
// folder's is accepted, everywhere ids become paths.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "deploy_support.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/program_id.hpp"

using namespace quillon;
using namespace deploy_test;
namespace fs = std::filesystem;

namespace {

TEST(ProgramId, PlainNamesAcceptedPathsAndReservedNamesRefused) {
  struct Case {
    std::string id;
    bool safe;
  } cases[] = {
      {"prog-1.v2_x", true},
      {"log_positions2", true},
      {"xlog_positions", true},
      {"Log_Positions", true},  // names are case-sensitive on Linux: another folder
      {"a.", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"../x", false},
      {"/abs", false},
      {"a\\b", false},
      {std::string("a\0b", 3), false},
      {"log_positions", false},  // the positions folder
      {".x", true},              // a hidden name is still one plain component
      {"...", true},
      {".bundle-download.tmp", true},
      {".\\x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parts::is_safe_program_id(c.id), c.safe) << log::escape(c.id);
}

// A deployment of the id "log_positions" would replace the positions folder of every
// program: it is refused before the bundle is fetched, and the folder stays as it was.
TEST(ProgramId, ReservedIdsNeverReachTheProgramsFolder) {
  TempDir programs("programs");
  fs::create_directories(programs.path() + "/log_positions");
  std::ofstream(programs.path() + "/log_positions/other.json") << "{}";
  runtime::Runtime rt(1);
  for (const std::string id : {"log_positions"}) {
    FixedHttpServer server(200, make_zip({{"a.txt", "A"}}));
    auto st = run_on(rt, parts::deploy::ZipManager(programs.path()).download_and_extract_zip(server.url(), id));
    EXPECT_FALSE(st) << id;
    EXPECT_TRUE(server.request_lines().empty()) << id;
  }
  EXPECT_EQ(list_dir(programs.path()), std::vector<std::string>{"log_positions"});
  EXPECT_EQ(list_dir(programs.path() + "/log_positions"), std::vector<std::string>{"other.json"});

  // Positions files are refused for them too.
  const std::string positions = programs.path() + "/log_positions";
  for (const std::string id : {"log_positions"}) {
    EXPECT_FALSE(parts::cc::program_logs::LogPositions::load_in(positions, id)) << id;
    EXPECT_FALSE(parts::cc::program_logs::LogPositions{}.save_in(positions, id)) << id;
  }
  EXPECT_EQ(list_dir(positions), std::vector<std::string>{"other.json"});
}

// A hidden name is an ordinary program: its bundle and its positions file are where any
// other id's would be, and the download's temporary file is gone afterwards.
TEST(ProgramId, HiddenIdsAreOrdinaryPrograms) {
  TempDir programs("programs");
  runtime::Runtime rt(1);
  FixedHttpServer server(200, make_zip({{"main.py", "print(1)"}}));
  auto staged = run_on(rt, parts::deploy::ZipManager(programs.path()).download_and_extract_zip(server.url(), ".app"));
  ASSERT_TRUE(staged) << staged.error();
  ASSERT_TRUE(staged->swap_in());
  staged->discard();
  EXPECT_EQ(list_dir(programs.path()), std::vector<std::string>{".app"});
  EXPECT_EQ(list_dir(programs.path() + "/.app"), std::vector<std::string>{"main.py"});

  const std::string positions = programs.path() + "/log_positions";
  parts::cc::program_logs::LogPositions stored;
  stored.refresh_tailing = true;
  ASSERT_TRUE(stored.save_in(positions, ".app"));
  auto loaded = parts::cc::program_logs::LogPositions::load_in(positions, ".app");
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->refresh_tailing);
  EXPECT_EQ(list_dir(positions), std::vector<std::string>{".app.json"});
}

}  // namespace
