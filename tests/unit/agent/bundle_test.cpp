// Bundles: download into a file beside the bundle directories, directory recreation, flat extraction from real ZIP
// archives (stored, deflate, bzip2, zstd), refused ids and entry names, and streaming.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "deploy_support.hpp"
#include "parts/deploy/zip_manager.hpp"

using namespace quillon;
using namespace deploy_test;
using parts::deploy::ZipManager;
namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kAround = {"Bundle downloaded successfully", "Preparing bundle directory"};

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    programs_ = std::make_unique<TempDir>("programs");
  }
  void TearDown() override { ::umask(old_umask_); }

  // Serves `archive` once and runs the download and extraction for `id`.
  Status deploy(const std::string& archive, const std::string& id, int status = 200) {
    FixedHttpServer server(status, archive);
    Status st = run_on(rt_, ZipManager(programs_->path()).download_and_extract_zip(server.url(), id));
    requests_ = server.request_lines();
    last_error_ = st ? "" : st.error();
    return st;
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
  EXPECT_EQ(list_dir(dir(id)), std::vector<std::string>{"a.txt"});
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

// What each failure leaves behind: the previous directory untouched (download), an empty
// directory (not an archive), or the entries before the failing one.
TEST_F(BundleTest, FailuresStopAtTheirStepAndLeaveWhatWasDoneBefore) {
  struct Case {
    const char* what;
    std::string archive;
    int status;
    std::vector<std::string> left;  // files in the bundle directory afterwards
  };
  std::string good = make_zip({{"a.txt", "A"}, {"b.txt", "B"}});
  std::vector<Case> cases = {
      {"HTML error page", "<html><body>404 Not Found</body></html>", 404, {}},
      {"truncated archive", good.substr(0, good.size() - 30), 200, {}},
      {"file inside a folder", make_zip({{"a.txt", "A"}, {"src/main.py", "x"}, {"z.txt", "Z"}}), 200, {"a.txt"}},
      {"directory entry", make_zip({{"a.txt", "A"}, {"lib/", "", "stored", std::nullopt, true}}), 200, {"a.txt"}},
      {"parent component", make_zip({{"a.txt", "A"}, {"../evil", "E"}}), 200, {"a.txt"}},
      {"parent component deeper", make_zip({{"x/../../evil2", "E"}}), 200, {}},
      {"encrypted entry", make_zip({{"a.txt", "A"}, {"secret.txt", "S", "stored", std::nullopt, false, true}}), 200,
       {"a.txt"}},
      {"damaged data", [&] {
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
    EXPECT_FALSE(deploy(c.archive, id, c.status)) << c.what;
    EXPECT_EQ(leftover_downloads(), std::vector<std::string>{}) << c.what;
    auto left = list_dir(dir(id));
    EXPECT_EQ(left, c.left) << c.what;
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
  Status st = run_on(rt_, ZipManager(programs_->path(), std::chrono::milliseconds(300)).download_and_extract_zip(url, id));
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
    entries.emplace_back(fmt::format("f{:05d}.txt", i), fmt::format("content {}\n", i), i % 3 == 0 ? "stored" : "deflate");
  const std::string zip = make_zip(entries, true);
  LogCapture logs(log::Level::Info);
  const std::string id = unique_name("many");
  ASSERT_TRUE(deploy(zip, id)) << last_error_;
  auto files = list_dir(dir(id));
  ASSERT_EQ(files.size(), static_cast<std::size_t>(n));
  for (int i : {0, 1, 1234, n - 1}) EXPECT_EQ(slurp(dir(id) + fmt::format("/f{:05d}.txt", i)), fmt::format("content {}\n", i));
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
    EXPECT_EQ(logs.messages("INFO"), std::vector<std::string>{"About to process bundle file for program " + log::escape(id)});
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
