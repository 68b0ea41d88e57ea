// Bundles: download into a file beside the bundle directories, directory recreation, flat extraction from real ZIP
// archives (stored, deflate, bzip2, zstd), refused ids and entry names, and streaming.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy_support.hpp"
#include "parts/deploy/zip_manager.hpp"

using namespace quillon;
using namespace deploy_test;
using parts::deploy::StagedBundle;
using parts::deploy::ZipManager;
namespace fs = std::filesystem;

namespace {

// Puts a staged bundle in place and removes what it replaced.
Status install(Expected<StagedBundle> staged) {
  if (!staged) return unexpected(std::move(staged).error());
  Status st = staged->swap_in();
  staged->discard();
  return st;
}

const std::vector<std::string> kAround = {"Bundle downloaded successfully", "Preparing bundle directory"};

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    programs_ = std::make_unique<TempDir>("programs");
  }
  void TearDown() override { ::umask(old_umask_); }

  // Serves `archive` once, runs the download and extraction for `id` and, when they
  // succeed, swaps the staged bundle in as a deployment does.
  Status deploy(const std::string& archive, const std::string& id, int status = 200) {
    FixedHttpServer server(status, archive);
    Status st = install(run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(server.url(), id)));
    requests_ = server.request_lines();
    last_error_ = st ? "" : st.error();
    return st;
  }
  // Staging folders left in the programs folder (there should never be any afterwards).
  std::vector<std::string> leftover_staging() const {
    std::vector<std::string> out;
    for (auto& name : list_dir(programs_->path()))
      if (name.starts_with(parts::deploy::kStagingPrefix)) out.push_back(name);
    return out;
  }
  std::string dir(const std::string& id) const { return programs_->path() + "/" + id; }
  // Download files left in the programs folder (there should never be any).
  std::vector<std::string> leftover_downloads() const {
    std::vector<std::string> out;
    for (auto& name : list_dir(programs_->path()))
      if (name.starts_with(parts::deploy::kDownloadPrefix)) out.push_back(name);
    return out;
  }

  runtime::Runtime rt_{1};
  std::unique_ptr<TempDir> programs_;
  std::vector<std::string> requests_;
  std::string last_error_;  // of the last deploy()
  mode_t old_umask_ = 0;
};

TEST(BundlePaths, EnsureTrailingSlash) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (auto c : {Case{"", ""}, Case{"a", "a/"}, Case{"a/", "a/"}, Case{"a\\", "a\\"}, Case{"reg:5000", "reg:5000/"},
                 Case{"/", "/"}})
    EXPECT_EQ(parts::deploy::ensure_trailing_slash(c.in), c.out) << c.in;
}

TEST(BundlePaths, RecreateDirectoryEmptiesWhateverWasThere) {
  TempDir tmp;
  const std::string d = tmp.path() + "/bundle";
  ASSERT_TRUE(parts::deploy::recreate_directory(d));  // missing: created
  fs::create_directories(d + "/sub/deeper");
  std::ofstream(d + "/sub/deeper/f") << "x";
  std::ofstream(d + "/top") << "y";
  ASSERT_TRUE(parts::deploy::recreate_directory(d));
  EXPECT_TRUE(list_dir(d).empty());

  // A symbolic link in its place is replaced; what it pointed to is left alone.
  fs::create_directories(tmp.path() + "/elsewhere");
  std::ofstream(tmp.path() + "/elsewhere/keep") << "k";
  fs::remove_all(d);
  fs::create_directory_symlink(tmp.path() + "/elsewhere", d);
  ASSERT_TRUE(parts::deploy::recreate_directory(d));
  EXPECT_FALSE(fs::is_symlink(d));
  EXPECT_TRUE(fs::exists(tmp.path() + "/elsewhere/keep"));

  // Parents are not created.
  EXPECT_FALSE(parts::deploy::recreate_directory(tmp.path() + "/no/such/parent"));
}

TEST_F(BundleTest, ExtractsEveryCompressionMethodInArchiveOrderAsPlainFiles) {
  const std::string text(100000, 'a');
  std::string binary;
  for (int i = 0; i < 70000; ++i) binary.push_back(static_cast<char>((i * 7919) % 251));
  auto zip = make_zip({{"zeta.py", "print('z')\n", "stored"},
                       {"init.py", text, "deflate"},
                       {"data.bin", binary, "bzip2"},
                       {"model.bin", binary + text, "zstd"},
                       {"caf\xc3\xa9.txt", "utf-8 name", "deflate"},
                       {"empty", "", "stored"}});
  LogCapture logs(log::Level::Info);
  const std::string id = unique_name("prog");
  ASSERT_TRUE(deploy(zip, id)) << last_error_;

  EXPECT_EQ(slurp(dir(id) + "/zeta.py"), "print('z')\n");
  EXPECT_EQ(slurp(dir(id) + "/init.py"), text);
  EXPECT_EQ(slurp(dir(id) + "/data.bin"), binary);
  EXPECT_EQ(slurp(dir(id) + "/model.bin"), binary + text);
  EXPECT_EQ(slurp(dir(id) + "/caf\xc3\xa9.txt"), "utf-8 name");
  EXPECT_EQ(slurp(dir(id) + "/empty"), "");
  // 0666 before the umask (022 here), whatever the archive recorded (0755).
  for (auto& f : list_dir(dir(id))) EXPECT_EQ(mode_of(dir(id) + "/" + f), 0644) << f;

  std::vector<std::string> expected = {"About to process bundle file for program " + id};
  expected.insert(expected.end(), kAround.begin(), kAround.end());
  for (auto name : {"zeta.py", "init.py", "data.bin", "model.bin", "caf\xc3\xa9.txt", "empty"})
    expected.push_back("Extracting file " + dir(id) + "/" + name);
  expected.push_back("File extraction complete");
  EXPECT_EQ(logs.messages("INFO"), expected);
  EXPECT_EQ(requests_, std::vector<std::string>{"GET /bundle.zip HTTP/1.1"});
}

// The central directory decides the order, also when it lists the entries in another
// order than their data: what is extracted before a failing entry follows it.
TEST_F(BundleTest, EntriesFollowTheCentralDirectoryNotTheDataOrder) {
  LogCapture logs(log::Level::Info);
  const std::string id = unique_name("cdorder");
  // Data order z, sub/bad, a; the central directory lists a, sub/bad, z.
  EXPECT_FALSE(deploy(make_zip({{"z.txt", "Z", "zstd"}, {"sub/bad", "B"}, {"a.txt", "A", "stored"}}, true), id));
  EXPECT_FALSE(fs::exists(dir(id)));  // the partial extraction went with its staging folder
  EXPECT_EQ(logs.count_prefix("Extracting file"), 2u);

  const std::string ok = unique_name("cdorder-ok");
  ASSERT_TRUE(deploy(make_zip({{"3", "c"}, {"2", "b", "bzip2"}, {"1", "a"}}, true), ok)) << last_error_;
  std::vector<std::string> extracting;
  for (auto& m : logs.messages("INFO"))
    if (m.starts_with("Extracting file " + dir(ok))) extracting.push_back(m.substr(m.size() - 1));
  EXPECT_EQ(extracting, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(slurp(dir(ok) + "/2"), "b");
}

TEST_F(BundleTest, AnEmptyArchiveGivesAnEmptyDirectory) {
  LogCapture logs(log::Level::Info);
  const std::string id = unique_name("empty");
  fs::create_directories(dir(id));
  std::ofstream(dir(id) + "/old") << "left from before";
  ASSERT_TRUE(deploy(make_zip({}), id)) << last_error_;
  EXPECT_TRUE(list_dir(dir(id)).empty());
  std::vector<std::string> expected = {"About to process bundle file for program " + id, kAround[0], kAround[1],
                                       "File extraction complete"};
  EXPECT_EQ(logs.messages("INFO"), expected);
}

TEST_F(BundleTest, ASecondDeploymentRemovesEverythingTheFirstLeft) {
  const std::string id = unique_name("again");
  ASSERT_TRUE(deploy(make_zip({{"a.py", "1"}, {"b.py", "2"}}), id)) << last_error_;
  std::ofstream(dir(id) + "/written-by-program.log") << "runtime data";
  ASSERT_TRUE(deploy(make_zip({{"c.py", "3"}}), id)) << last_error_;
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"c.py"});
}

// Whichever step fails, the previous bundle directory is left as it was and nothing of the
// download or the partial extraction stays behind.
TEST_F(BundleTest, FailuresLeaveThePreviousBundleAsItWas) {
  struct Case {
    const char* what;
    std::string archive;
    int status;
    std::vector<std::string> staged;  // what was extracted before the failure (now removed)
  };
  std::string good = make_zip({{"a.txt", "A"}, {"b.txt", "B"}});
  std::vector<Case> cases = {
      {"HTML error page", "<html><body>404 Not Found</body></html>", 404, {}},
      {"truncated archive", good.substr(0, good.size() - 30), 200, {}},
      {"file inside a folder", make_zip({{"a.txt", "A"}, {"src/main.py", "x"}, {"z.txt", "Z"}}), 200, {"a.txt"}},
      {"directory entry", make_zip({{"a.txt", "A"}, {"lib/", "", "stored", std::nullopt, true}}), 200, {"a.txt"}},
      {"parent component", make_zip({{"a.txt", "A"}, {"../evil", "E"}}), 200, {"a.txt"}},
      {"parent component deeper", make_zip({{"x/../../evil2", "E"}}), 200, {}},
      {"encrypted entry",
       make_zip({{"a.txt", "A"}, {"secret.txt", "S", "stored", std::nullopt, false, true}}),
       200,
       {"a.txt"}},
      {"damaged data",
       [&] {
         // Corrupt the end of a large deflated entry: its first pieces are written out,
         // then reading fails.
         std::string big;
         for (int i = 0; i < 400000; ++i) big += std::to_string(i % 977) + ",";
         std::string z = make_zip({{"a.txt", "A", "stored"}, {"big.txt", big, "deflate"}, {"z.txt", "Z"}});
         auto next = z.find("z.txt");  // the next local header follows big.txt's data
         for (int i = 40; i > 8; --i) z[next - 30 - i] = static_cast<char>(z[next - 30 - i] ^ 0x5a);
         return z;
       }(),
       200,
       {"a.txt", "big.txt"}},
  };
  for (auto& c : cases) {
    const std::string id = unique_name("fail");
    fs::create_directories(dir(id));
    std::ofstream(dir(id) + "/previous") << "old";
    LogCapture logs(log::Level::Info);
    EXPECT_FALSE(deploy(c.archive, id, c.status)) << c.what;
    EXPECT_EQ(leftover_downloads(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(leftover_staging(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"previous"}) << c.what;
    EXPECT_EQ(slurp(dir(id) + "/previous"), "old") << c.what;
    const auto messages = logs.messages("INFO");
    for (const auto& name : c.staged)
      EXPECT_NE(std::find(messages.begin(), messages.end(), "Extracting file " + dir(id) + "/" + name), messages.end())
          << c.what << ": " << name;
    EXPECT_FALSE(fs::exists(programs_->path() + "/evil")) << c.what;
    EXPECT_FALSE(fs::exists(programs_->path() + "/../evil2")) << c.what;
  }
}

TEST_F(BundleTest, ANameStartingWithSlashStaysInsideTheBundleDirectory) {
  const std::string id = unique_name("abs");
  ASSERT_TRUE(deploy(make_zip({{"/abs.txt", "inside"}}), id)) << last_error_;
  EXPECT_EQ(slurp(dir(id) + "/abs.txt"), "inside");
  EXPECT_FALSE(fs::exists("/abs.txt"));
}

TEST_F(BundleTest, ADownloadThatBreaksOffLeavesThePreviousBundleUntouched) {
  const std::string id = unique_name("cut");
  fs::create_directories(dir(id));
  std::ofstream(dir(id) + "/previous") << "old";
  std::string archive = make_zip({{"a.txt", std::string(200000, 'a'), "stored"}});
  FixedHttpServer server(200, archive);
  server.set_truncate_after(1000);
  EXPECT_FALSE(run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(server.url(), id)));
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"previous"});
  EXPECT_EQ(leftover_downloads(), std::vector<std::string>{});
}

// A bundle server that takes the connection and never answers holds the step only until
// the no-progress limit passes; the previous bundle stays.
TEST_F(BundleTest, ASilentBundleServerFailsTheStepAfterTheNoProgressLimit) {
  const std::string id = unique_name("silent");
  fs::create_directories(dir(id));
  std::ofstream(dir(id) + "/previous") << "old";
  // Connections complete in the listen backlog; nothing ever accepts or answers them.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/bundle.zip";
  auto st =
      run_on(rt_, ZipManager(programs_->path(), std::chrono::milliseconds(300)).download_and_extract_zip(url, id));
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "bundle download failed: no progress for 300 ms");
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"previous"});
  EXPECT_EQ(leftover_downloads(), std::vector<std::string>{});
}

// Thousands of entries listed in the reverse of their data order: every one is written, in
// central-directory order, each read once.
TEST_F(BundleTest, ThousandsOfEntriesInReverseDirectoryOrder) {
  std::vector<ZipEntry> entries;
  const int n = 3000;
  for (int i = 0; i < n; ++i)
    entries.emplace_back(fmt::format("f{:05d}.txt", i), fmt::format("content {}\n", i),
                         i % 3 == 0 ? "stored" : "deflate");
  const std::string zip = make_zip(entries, true);
  LogCapture logs(log::Level::Info);
  const std::string id = unique_name("many");
  ASSERT_TRUE(deploy(zip, id)) << last_error_;
  auto files = list_dir(dir(id));
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
  for (int i : {0, 1, 1234, n - 1})
    EXPECT_EQ(slurp(dir(id) + fmt::format("/f{:05d}.txt", i)), fmt::format("content {}\n", i));
  std::vector<std::string> order;
  for (auto& m : logs.messages("INFO"))
    if (m.starts_with("Extracting file ")) order.push_back(m.substr(m.rfind('/') + 1));
  ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ASSERT_EQ(order[static_cast<std::size_t>(i)], fmt::format("f{:05d}.txt", n - 1 - i)) << i;
  EXPECT_EQ(leftover_downloads(), std::vector<std::string>{});
}

TEST_F(BundleTest, ProgramIdsThatAreNotOnePlainNameAreRefusedBeforeAnyDownload) {
  fs::create_directories(programs_->path() + "/keep");
  std::ofstream(programs_->path() + "/keep/file") << "k";
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", "a\\b", std::string("a\0b", 3)}) {
    LogCapture logs(log::Level::Info);
    EXPECT_FALSE(deploy(make_zip({{"a.txt", "A"}}), id)) << id;
    EXPECT_TRUE(requests_.empty()) << id;
    EXPECT_EQ(logs.messages("INFO"),
              std::vector<std::string>{"About to process bundle file for program " + log::escape(id)});
  }
  EXPECT_EQ(list_dir(programs_->path()), std::vector<std::string>{"keep"});
  EXPECT_EQ(list_dir(programs_->path() + "/keep"), std::vector<std::string>{"file"});
}

// A 1 GiB entry compressed to about 1 MiB: extraction writes it to disk piece by piece,
// so the process grows by little more than the archive itself.
TEST_F(BundleTest, AHugeEntryIsStreamedToDiskNotHeldInMemory) {
  const std::uint64_t gib = 1ull << 30;
  std::string bomb = make_zip({{"zeros.bin", "", "deflate", gib}});
  ASSERT_LT(bomb.size(), 4u << 20);
  const long before = peak_rss_kib();
  const std::string id = unique_name("bomb");
  ASSERT_TRUE(deploy(bomb, id)) << last_error_;
  const long grown_mib = (peak_rss_kib() - before) / 1024;
  EXPECT_EQ(fs::file_size(dir(id) + "/zeros.bin"), gib);
  EXPECT_LT(grown_mib, 128) << "peak resident memory grew by " << grown_mib << " MiB";
  fs::remove(dir(id) + "/zeros.bin");
}

}  // namespace

namespace {

// Until it is swapped in, a staged bundle leaves the program's folder as it was; the swap
// puts it in place in one step, and the previous folder goes with the staging name.
TEST_F(BundleTest, AStagedBundleReplacesTheFolderOnlyWhenSwappedIn) {
  const std::string id = unique_name("swap");
  fs::create_directories(dir(id));
  std::ofstream(dir(id) + "/previous") << "old";
  FixedHttpServer server(200, make_zip({{"init.py", "new"}}));
  auto staged = run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(server.url(), id));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"previous"});
  EXPECT_EQ(leftover_staging().size(), 1u);
  EXPECT_EQ(slurp(staged->staging_path() + "/init.py"), "new");

  // A folder the old container holds open keeps its files through the swap.
  const int old_fd = ::open(dir(id).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(old_fd, 0);
  ASSERT_TRUE(staged->swap_in());
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"init.py"});
  EXPECT_EQ(list_dir(staged->staging_path()), std::vector<std::string>{"previous"});
  EXPECT_EQ(::faccessat(old_fd, "previous", F_OK, 0), 0);
  ::close(old_fd);
  staged->discard();
  EXPECT_EQ(leftover_staging(), std::vector<std::string>{});
  EXPECT_EQ(slurp(dir(id) + "/init.py"), "new");

  // The first deployment of a program has no folder to replace; a bundle dropped before its
  // swap (the image failed) takes its staging folder with it.
  const std::string fresh = unique_name("fresh");
  {
    FixedHttpServer again(200, make_zip({{"a.py", "1"}}));
    auto first = run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(again.url(), fresh));
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->swap_in());
  }
  EXPECT_EQ(list_dir(dir(fresh)), std::vector<std::string>{"a.py"});
  {
    FixedHttpServer again(200, make_zip({{"b.py", "2"}}));
    auto dropped = run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(again.url(), fresh));
    ASSERT_TRUE(dropped) << dropped.error();
  }
  EXPECT_EQ(list_dir(dir(fresh)), std::vector<std::string>{"a.py"});
  EXPECT_EQ(leftover_staging(), std::vector<std::string>{});
  // The staging folder gets a bundle folder's mode (0777 before the umask, 022 here).
  EXPECT_EQ(mode_of(dir(fresh)), 0755);
}

TEST(BundleRoom, ReserveIsOnePercentAndAtMost64MiB) {
  constexpr std::uint64_t MiB = 1 << 20;
  constexpr std::uint64_t GiB = 1024 * MiB;
  using parts::deploy::DiskRoom;
  struct ReserveCase {
    std::uint64_t total;
    std::uint64_t reserve;
  };
  const std::vector<ReserveCase> reserves = {
      {0, 0}, {64 * MiB, 64 * MiB / 100}, {1 * GiB, 1 * GiB / 100}, {6400 * MiB, 64 * MiB}, {32 * GiB, 64 * MiB},
  };
  for (const auto& r : reserves) EXPECT_EQ(parts::deploy::space_reserve(r.total), r.reserve) << r.total;

  struct Case {
    const char* what;
    DiskRoom room;
    std::uint64_t bytes;
    std::uint64_t files;
    bool fits;
  };
  const std::uint64_t small_reserve = 64 * MiB / 100;
  const DiskRoom small{64 * MiB, 30 * MiB, 4096, 0, 0};   // a small card with 30 MiB free
  const DiskRoom card{32 * GiB, 1536 * MiB, 4096, 0, 0};  // 32 GB with 1.5 GB free: 64 MiB kept
  const std::vector<Case> cases = {
      {"small: up to free less 1 %", small, 30 * MiB - small_reserve, 1, true},
      {"small: one byte more", small, 30 * MiB - small_reserve + 1, 1, false},
      {"small: less free than the reserve", DiskRoom{64 * MiB, small_reserve - 1, 4096, 0, 0}, 1, 1, false},
      {"card: a 10 MB bundle", card, 10 * MiB, 1, true},
      {"card: up to free less 64 MiB", card, 1472 * MiB, 1, true},
      {"card: one byte more", card, 1472 * MiB + 1, 1, false},
      {"inodes: enough", DiskRoom{100 * MiB, 90 * MiB, 4096, 1000, 1000}, 0, 990, true},
      {"inodes: 1 % kept", DiskRoom{100 * MiB, 90 * MiB, 4096, 1000, 1000}, 0, 991, false},
  };
  for (const auto& c : cases) {
    auto fits = parts::deploy::check_room(c.room, c.bytes, c.files);
    EXPECT_EQ(static_cast<bool>(fits), c.fits) << c.what;
    if (!fits) {
      EXPECT_TRUE(parts::deploy::is_room_refusal(fits.error())) << c.what;
    }
  }
  auto refused = parts::deploy::check_room(small, 40 * MiB, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "not enough free space for the bundle: it unpacks to 40.0 MiB, 30.0 MiB is free and 0.6 MiB of it is kept "
            "in reserve");

  // A download stops while the reserve and one more check's stretch are still free.
  const std::uint64_t stretch = parts::deploy::kDownloadRoomCheckBytes;
  EXPECT_TRUE(parts::deploy::check_download_room(DiskRoom{64 * MiB, small_reserve + stretch, 4096, 0, 0}, 0));
  auto stopped =
      parts::deploy::check_download_room(DiskRoom{64 * MiB, small_reserve + stretch - 1, 4096, 0, 0}, 28 * MiB);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(),
            "not enough free space for the bundle: the download stopped at 28.0 MiB, with 2.6 MiB free and 0.6 MiB of "
            "it kept in reserve");
  EXPECT_TRUE(parts::deploy::check_download_room(DiskRoom{32 * GiB, 64 * MiB + stretch, 4096, 0, 0}, 0));
  EXPECT_FALSE(parts::deploy::check_download_room(DiskRoom{32 * GiB, 64 * MiB + stretch - 1, 4096, 0, 0}, 0));
  EXPECT_FALSE(parts::deploy::is_room_refusal("bundle download failed: No space left on device"));
}

// An extraction whose deployment was given up stops: before its first entry, and within a
// block of a large entry.
TEST_F(BundleTest, ACancelledExtractionStopsAtItsNextCheck) {
  const std::string archive = programs_->path() + "/bundle.zip";
  std::ofstream(archive, std::ios::binary) << make_zip({{"a.txt", "A"}, {"zeros.bin", "", "deflate", 1ull << 30}});
  {
    parts::deploy::StepProgress progress;
    progress.cancel();
    const std::string out = programs_->path() + "/before";
    fs::create_directories(out);
    ZipManager::ExtractOptions options;
    options.progress = &progress;
    auto st = ZipManager::extract_zip_file(archive, out, options);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the deployment was given up");
    EXPECT_EQ(list_dir(out), std::vector<std::string>{});
  }
  {
    parts::deploy::StepProgress progress;
    const auto moved_before = progress.last();
    const std::string out = programs_->path() + "/during";
    fs::create_directories(out);
    ZipManager::ExtractOptions options;
    options.progress = &progress;
    Status st;
    std::thread extraction([&] { st = ZipManager::extract_zip_file(archive, out, options); });
    // Cancelled once the large entry is being written (bounded wait).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto written = [&] {
      std::error_code ec;
      const auto size = fs::file_size(out + "/zeros.bin", ec);
      return ec ? 0 : size;
    };
    while (std::chrono::steady_clock::now() < deadline && written() < (1u << 20))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    progress.cancel();
    extraction.join();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "the deployment was given up");
    EXPECT_LT(fs::file_size(out + "/zeros.bin"), 1ull << 30);
    EXPECT_GT(progress.last(), moved_before);  // the writes counted as progress
  }
}

// A swap cut short between its two renames (a file system without the exchange) leaves the
// program without its folder: the start-up sweep puts the previous one back, and removes a
// previous folder whose program folder is there.
TEST_F(BundleTest, TheStartUpSweepPutsBackAProgramFolderLeftAside) {
  const std::string p = programs_->path() + "/";
  const std::string prefix(parts::deploy::kPreviousPrefix);
  fs::create_directories(p + prefix + "lost");
  std::ofstream(p + prefix + "lost/init.py") << "old";
  fs::create_directories(p + prefix + "kept");
  std::ofstream(p + prefix + "kept/init.py") << "older";
  fs::create_directories(p + "kept");
  std::ofstream(p + "kept/init.py") << "new";
  LogCapture logs(log::Level::Info);
  parts::deploy::sweep_bundle_leftovers(programs_->path());
  EXPECT_EQ(list_dir(programs_->path()), (std::vector<std::string>{"kept", "lost"}));
  EXPECT_EQ(slurp(p + "lost/init.py"), "old");
  EXPECT_EQ(slurp(p + "kept/init.py"), "new");
  EXPECT_EQ(logs.count_prefix("Put back the program folder "), 1u);
  EXPECT_EQ(logs.count_prefix("Removed the leftover "), 1u);
}

// An archive whose data unpacks to more than its central directory records is stopped at
// the recorded size, so the space check holds for it too.
TEST_F(BundleTest, AnArchiveThatUnpacksToMoreThanItRecordsFails) {
  std::string zip = make_zip({{"a.txt", "A"}, {"big.txt", std::string(4 << 20, 'b'), "deflate"}});
  // big.txt's local header (uncompressed size at offset 22) and central-directory record
  // (offset 24) both say 1000.
  auto say_1000 = [&zip](std::size_t at) {
    zip[at] = static_cast<char>(1000 & 0xff);
    zip[at + 1] = static_cast<char>(1000 >> 8);
    zip[at + 2] = zip[at + 3] = 0;
  };
  const auto local = zip.find(std::string("PK\3\4", 4), 4);
  const auto record = zip.find(std::string("PK\1\2", 4), zip.find(std::string("PK\1\2", 4)) + 4);
  ASSERT_NE(local, std::string::npos);
  ASSERT_NE(record, std::string::npos);
  say_1000(local + 22);
  say_1000(record + 24);
  const std::string id = unique_name("liar");
  fs::create_directories(dir(id));
  std::ofstream(dir(id) + "/previous") << "old";
  EXPECT_FALSE(deploy(zip, id));
  EXPECT_NE(last_error_.find("big.txt: the archive unpacks to more than its entries record"), std::string::npos)
      << last_error_;
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"previous"});
  EXPECT_EQ(leftover_staging(), std::vector<std::string>{});
}

// At start-up, downloads and staging folders an earlier run left are removed; one that a
// live deployment holds (locked) is kept, and so is everything else.
TEST_F(BundleTest, TheStartUpSweepRemovesOnlyDeadLeftovers) {
  const std::string p = programs_->path() + "/";
  const std::string staging = p + std::string(parts::deploy::kStagingPrefix) + "abc123";
  const std::string aside = staging + "-previous";
  const std::string download = p + std::string(parts::deploy::kDownloadPrefix) + "def456";
  const std::string live = p + std::string(parts::deploy::kDownloadPrefix) + "live00";
  fs::create_directories(staging + "/sub");
  std::ofstream(staging + "/sub/f") << "x";
  fs::create_directories(aside);
  std::ofstream(download) << "partial";
  std::ofstream(live) << "in use";
  fs::create_directories(p + "prog");
  std::ofstream(p + "prog/init.py") << "keep";
  fs::create_directories(p + "log_positions");
  std::ofstream(p + ".bundle-not-ours") << "keep";
  const int held = ::open(live.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  // The lock belongs to another open file, as it would in another process.
  LogCapture logs(log::Level::Info);
  parts::deploy::sweep_bundle_leftovers(programs_->path());
  ::close(held);
  auto left = list_dir(programs_->path());
  std::sort(left.begin(), left.end());
  std::vector<std::string> expected = {".bundle-not-ours", std::string(parts::deploy::kDownloadPrefix) + "live00",
                                       "log_positions", "prog"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
  EXPECT_EQ(slurp(p + "prog/init.py"), "keep");
  EXPECT_EQ(logs.count_prefix("Removed the leftover "), 3u);
}

}  // namespace
