// Atomic file replacement: content, modes, no temporary left behind, and what happens when
// the target cannot be replaced.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/files.hpp"

using namespace quillon::util;
namespace fs = std::filesystem;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/files-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

}  // namespace

TEST(WriteFileAtomic, ReplacesCreatesAndLeavesNoTemporary) {
  for (auto durability : {Durability::Synced, Durability::RenameOnly}) {
    SCOPED_TRACE(durability == Durability::Synced ? "synced" : "rename only");
    TempDir dir;
    std::string path = dir.path + "/p.json";
    // Missing target: created with the forced mode.
    ASSERT_TRUE(write_file_atomic(path, "first", 0666, mode_t{0640}, durability));
    EXPECT_EQ(*read_file(path), "first");
    EXPECT_EQ(mode_of(path), 0640u);
    // Existing target, many times over (shorter and longer texts, and empty).
    for (std::string text : {"second, longer text", "3", "", "last"}) {
      ASSERT_TRUE(write_file_atomic(path, text, 0666, mode_t{0640}, durability));
      EXPECT_EQ(*read_file(path), text);
    }
    EXPECT_EQ(mode_of(path), 0640u);
    // Without a forced mode an existing file keeps its own.
    ASSERT_EQ(::chmod(path.c_str(), 0604), 0);
    ASSERT_TRUE(write_file_atomic(path, "kept", 0666, std::nullopt, durability));
    EXPECT_EQ(mode_of(path), 0604u);
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"p.json"});

    // A symbolic link at the target is replaced itself; what it points to is untouched.
    std::string other = dir.path + "/other";
    ASSERT_TRUE(write_file_atomic(other, "other", 0666, std::nullopt, Durability::Synced));
    std::string link = dir.path + "/link.json";
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    ASSERT_TRUE(write_file_atomic(link, "instead", 0666, mode_t{0640}, durability));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(*read_file(link), "instead");
    EXPECT_EQ(*read_file(other), "other");
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"link.json", "other", "p.json"}));
  }
}

TEST(WriteFileAtomic, TargetThatCannotBeReplacedFailsAndStays) {
  for (auto durability : {Durability::Synced, Durability::RenameOnly}) {
    SCOPED_TRACE(durability == Durability::Synced ? "synced" : "rename only");
    TempDir dir;
    // A directory (empty or not) where the file should be.
    for (bool filled : {false, true}) {
      std::string path = dir.path + (filled ? "/full.json" : "/empty.json");
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
      if (filled) {
        ASSERT_TRUE(write_file_atomic(path + "/inside", "x", 0666, std::nullopt, Durability::Synced));
      }
      EXPECT_FALSE(write_file_atomic(path, "record", 0666, mode_t{0640}, durability));
      EXPECT_TRUE(fs::is_directory(path));
      if (filled) {
        EXPECT_EQ(*read_file(path + "/inside"), "x");
      }
    }
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"empty.json", "full.json"}));
    // A missing directory: fails, nothing created.
    EXPECT_FALSE(write_file_atomic(dir.path + "/none/p.json", "x", 0666, mode_t{0640}, durability));
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"empty.json", "full.json"}));
  }
}

TEST(WriteFileAtomic, StartUpRemovesOnlyTheFilesOwnLeftovers) {
  TempDir dir;
  const std::string path = dir.path + "/default.yml";
  ASSERT_TRUE(write_file_atomic(path, "kept", 0666, mode_t{0600}));
  const std::vector<std::string> leftovers = {".default.yml.0123456789abcdef.tmp", ".default.yml.ffffffffffffffff.tmp"};
  const std::vector<std::string> others = {
      ".default.yml.0123456789ABCDEF.tmp",  // not the hex digits a write uses
      ".default.yml.0123456789abcde.tmp",   // one digit short
      ".other.yml.0123456789abcdef.tmp",    // another file's
      "default.yml.0123456789abcdef.tmp",   // no leading dot
      ".default.yml.0123456789abcdef.tmpx",
  };
  for (const auto& name : leftovers)
    ASSERT_TRUE(write_file_atomic(dir.path + "/" + name, "secret", 0666, mode_t{0600}));
  for (const auto& name : others) ASSERT_TRUE(write_file_atomic(dir.path + "/" + name, "x", 0666, mode_t{0600}));
  auto removed = remove_write_leftovers(path);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{dir.path + "/" + leftovers[0], dir.path + "/" + leftovers[1]}));
  std::vector<std::string> expected = others;
  expected.push_back("default.yml");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(entries(dir.path), expected);
}
