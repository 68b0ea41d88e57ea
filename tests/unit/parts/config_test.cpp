// The configuration file: key reads, type-preserving rewrites, fatal failures.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "log/log.hpp"
#include "parts/config.hpp"
#include "parts/errors.hpp"

using namespace quillon;
using parts::config::AgentConfig;
namespace fs = std::filesystem;

namespace {

// Gives a test its own directory, named from the process id and test name, so tests running in
// parallel processes don't share files. SetUp creates only the directory; a test puts the file at
// path_ itself, and may point path_ elsewhere first.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("cfgtest-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a killed run may have left a directory of the same name. Clearing
    // it lets the tests that count directory entries start from none.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    path_ = (dir_ / "default.yml").string();
  }
  void TearDown() override {
    // A directory its owner can't write to and search can't be emptied, so the mode is put back
    // before the removal.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next line loads it. A link at path_ is followed, not replaced.
  void write(const std::string& text) { std::ofstream(path_) << text; }
  // Returns the raw bytes, so a comparison also notices changed quoting or layout that parsing
  // would hide.
  std::string read() {
    std::ifstream in(path_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
  std::string path_;
};

TEST_F(ConfigTest, ReadsKeysAsText) {
  write("agent_id: abc\nagent_secret: 12345\ndevice_name: Kiosk\n");
  auto cfg = AgentConfig::create_from(path_);
  EXPECT_EQ(cfg.get_agent_id(), "abc");
  EXPECT_EQ(cfg.get_agent_secret(), "12345");
  EXPECT_EQ(cfg.device_name(), "Kiosk");
}

TEST_F(ConfigTest, SetDeviceNameKeepsEveryOtherValueAndType) {
  // The values come in lookalike pairs: "yes" and yes, '007' and a plain number, !!str 99 and 42.
  // A rewrite that dropped quotes or tags would turn text into a boolean or a number for the next
  // reader.
  write(R"(agent_id: "123"
agent_secret: s3cr3t
quoted_bool: "yes"
plain_bool: true
plain_yes: yes
integer: 42
float: 2.5
nothing: null
tilde: ~
single: '007'
tagged: !!str 99
list: [1, "2", three]
nested:
  inner: "0x10"
  deeper: {a: 1, b: "false"}
device_name: old
)");
  auto before = YAML::LoadFile(path_);
  // The name holds a colon followed by a space, and double quotes, so writing it out unescaped
  // would change the structure of the YAML.
  ASSERT_TRUE(AgentConfig::create_from(path_).set_device_name("New: name \"quoted\""));
  auto after = YAML::LoadFile(path_);

  EXPECT_EQ(after["device_name"].as<std::string>(), "New: name \"quoted\"");
  // The sample already has device_name, so the rewrite must replace it, not add a second one.
  // Equal sizes, with the key-by-key lookup below, also rule out extra keys.
  EXPECT_EQ(after.size(), before.size());
  // Same text and the same resolved type (quoted scalars stay strings) for every other key.
  auto same = [](const YAML::Node& a, const YAML::Node& b, auto&& self) -> void {
    // ASSERT needs a void function and leaves only this call of the lambda, so one mismatch stops
    // the descent there and the remaining keys are still compared. The lambda receives itself as
    // self because it can't name itself.
    ASSERT_EQ(a.Type(), b.Type());
    if (a.IsScalar()) {
      EXPECT_EQ(a.Scalar(), b.Scalar());
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", while !!str becomes the long tag.
      // Both string forms count as equal: !!str 99 may come back as "99", but a plain 99 fails.
      bool a_str = a.Tag() == "!" || a.Tag() == "tag:yaml.org,2002:str";
      bool b_str = b.Tag() == "!" || b.Tag() == "tag:yaml.org,2002:str";
      EXPECT_EQ(a_str, b_str) << "type of " << a.Scalar() << " changed";
    } else if (a.IsSequence()) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) self(a[i], b[i], self);
    } else if (a.IsMap()) {
      ASSERT_EQ(a.size(), b.size());
      for (auto kv : a) self(kv.second, b[kv.first.Scalar()], self);
    }
  };
  for (auto kv : before) {
    auto key = kv.first.Scalar();
    if (key == "device_name") continue;
    SCOPED_TRACE(key);
    same(kv.second, after[key], same);
  }
  // Reading back: the quoted number is still text for the agent.
  EXPECT_EQ(AgentConfig::create_from(path_).get_agent_id(), "123");
}

// "\_" and "\N" stand for U+00A0 and U+0085; the YAML library reads them as lone bytes,
// which a rewrite would otherwise turn into U+FFFD.
TEST_F(ConfigTest, NonBreakingSpaceAndNextLineEscapesSurviveARewrite) {
  write("agent_id: \"a\\_b\\Nc\"\nagent_secret: s\n");
  // The literal is split because a hex escape takes as many hex digits as follow: "\xA0b" would
  // read the b as part of the number, and "\x85c" the c.
  const std::string expected =
      "a\xC2\xA0"
      "b\xC2\x85"
      "c";
  EXPECT_EQ(AgentConfig::create_from(path_).get_agent_id(), expected);
  ASSERT_TRUE(AgentConfig::create_from(path_).set_device_name("n"));
  EXPECT_EQ(AgentConfig::create_from(path_).get_agent_id(), expected);
  // EF BF BD is U+FFFD in UTF-8. Searching the raw file finds it wherever the rewrite put it, not
  // just in agent_id.
  EXPECT_EQ(read().find("\xEF\xBF\xBD"), std::string::npos) << read();
}

TEST_F(ConfigTest, RewriteIsAtomicAndKeepsMode) {
  write("agent_id: a\nagent_secret: b\n");
  ::chmod(path_.c_str(), 0600);
  ASSERT_TRUE(AgentConfig::create_from(path_).set_device_name("same"));
  ASSERT_TRUE(AgentConfig::create_from(path_).set_device_name("same"));  // same name again still rewrites
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The file holds the agent secret. A replacement file created with default permissions, often
  // 0644, would let other users read it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(AgentConfig::create_from(path_).device_name(), "same");
  // No temporary files left behind.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir_)) (void)e, ++entries;
  EXPECT_EQ(entries, 1);
}

TEST_F(ConfigTest, EmptyFileLoadsAndKeysAreRequiredWhenRead) {
  write("");
  auto cfg = AgentConfig::create_from(path_);
  EXPECT_FALSE(cfg.device_name().has_value());
  // EXPECT_EXIT runs the call in a child process, so the exit doesn't end the test and cfg can be
  // used again for the second key. Loading succeeded above: a required key is checked when it is
  // read.
  EXPECT_EXIT(cfg.get_agent_id(), ::testing::ExitedWithCode(1),
              "ERROR: Error: CVN-E10008 - The configuration YAML file is missing the agent ID key\\.\n");
  EXPECT_EXIT(cfg.get_agent_secret(), ::testing::ExitedWithCode(1),
              "ERROR: Error: CVN-E10009 - The configuration YAML file is missing the Agent secret key\\.\n");
}

TEST_F(ConfigTest, FatalOnMissingMalformedOrNonMapping) {
  const char* kE7 =
      "\\[Corvane Agent\\] ERROR: Error: CVN-E10007 - The configuration YAML file is malformed or missing\\.\n";
  EXPECT_EXIT(AgentConfig::create_from(path_ + ".absent"), ::testing::ExitedWithCode(1), kE7);
  // The first text is a syntax error; the other two are valid YAML whose root is a sequence or a
  // scalar. Both kinds must end in the same error.
  for (const char* bad : {"agent_id: [unclosed\n", "- a\n- b\n", "just a scalar\n"}) {
    SCOPED_TRACE(bad);
    write(bad);
    EXPECT_EXIT(AgentConfig::create_from(path_), ::testing::ExitedWithCode(1), kE7);
  }
}

TEST_F(ConfigTest, OnlyARegularFileOfBoundedSizeIsRead) {
  const char* kE7 = "CVN-E10007 - The configuration YAML file is malformed or missing\\.\n";
  const std::string good = "agent_id: a\nagent_secret: s\n";
  struct Case {
    const char* what;
    std::function<void()> make;
  };
  // The padding alone is as long as the limit, so the other keys take the file over it. The
  // oversized text is valid YAML, which leaves its size as the only ground for refusal.
  std::vector<Case> cases = {
      // A FIFO nobody writes to: a blocking open would never return.
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(::mkfifo((path_ + ".fifo").c_str(), 0600), 0);
         fs::create_symlink(path_ + ".fifo", path_);
       }},
      {"a dangling link", [&] { fs::create_symlink(path_ + ".nowhere", path_); }},
      {"a directory", [&] { fs::create_directory(path_); }},
      {"a file over the limit",
       [&] { write(good + "pad: \"" + std::string(parts::config::kMaxConfigBytes, 'x') + "\"\n"); }},
      {"a link to a file over the limit",
       [&] {
         std::ofstream(path_ + ".big") << good << "pad: \"" << std::string(parts::config::kMaxConfigBytes, 'x')
                                       << "\"\n";
         fs::create_symlink(path_ + ".big", path_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // mkfifo and create_symlink fail if the name is taken, so the leftovers of the previous case
    // go first. remove_all deletes a link itself, not what it points to.
    for (const char* suffix : {"", ".fifo", ".big"}) fs::remove_all(path_ + suffix);
    c.make();
    EXPECT_EXIT(AgentConfig::create_from(path_), ::testing::ExitedWithCode(1), kE7);
  }
}

TEST_F(ConfigTest, ALinkIsReadAndTheRewriteReplacesItsTarget) {
  // A read-only root keeps the file on a data partition behind a link, absolute or relative.
  fs::create_directories(dir_ / "data" / "cfg");
  const std::string target = (dir_ / "data" / "cfg" / "real.yml").string();
  // The relative text resolves from the directory holding the link, not from the working directory
  // of the process, and the rewrite has to find the target the same way.
  for (const std::string& link_text : {target, std::string("data/cfg/real.yml")}) {
    SCOPED_TRACE(link_text);
    // On the first pass there is nothing to remove, which is not an error. On the second this
    // removes only the link, and the target is then refilled without a device_name.
    fs::remove(path_);
    std::ofstream(target) << "agent_id: a\nagent_secret: s\nextra: 1\n";
    ::chmod(target.c_str(), 0640);
    fs::create_symlink(link_text, path_);
    ASSERT_EQ(AgentConfig::create_from(path_).get_agent_id(), "a");
    ASSERT_TRUE(AgentConfig::create_from(path_).set_device_name("Linked"));
    // Renaming a new file over path_ itself would leave a regular file here and the old content in
    // the target. Reading through target below shows where the new name went.
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_EQ(fs::read_symlink(path_).string(), link_text);
    EXPECT_EQ(AgentConfig::create_from(target).device_name(), "Linked");
    EXPECT_EQ(AgentConfig::create_from(target).get_agent_secret(), "s");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // The temporary file was made beside the target, and nothing is left of it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "data" / "cfg"), fs::directory_iterator()), 1);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);  // link, data/
  }
}

TEST_F(ConfigTest, ARewriteTheNextLoadWouldRefuseIsNotWritten) {
  std::string lines;
  log::set_sink_for_tests([&](std::string_view line) { lines.append(line); });
  log::set_level_for_tests(log::Level::Info);
  // Just under the read limit; the name takes it over.
  const std::string near_full =
      "agent_id: a\nagent_secret: s\npad: \"" + std::string(parts::config::kMaxConfigBytes - 100, 'x') + "\"\n";
  write(near_full);
  // Too large a result is reported by returning false, and the process goes on, unlike the failed
  // rewrite in FailedRewriteIsFatalAndLeavesFileIntact, which exits.
  EXPECT_FALSE(AgentConfig::create_from(path_).set_device_name(std::string(200, 'n')));
  // The sink holds a reference to the local lines, so it must be removed before the test returns.
  log::set_sink_for_tests(nullptr);
  EXPECT_EQ(read(), near_full);
  EXPECT_NE(lines.find("ERROR: CVN-E10007 - Failed to write updated config to file. The file would be larger than "),
            std::string::npos)
      << lines;
}

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_UNDER_ASAN 1
#endif
#endif

TEST_F(ConfigTest, NoDescriptorLeftIsATransientFailureNotAFatalOne) {
#ifdef QUILLON_UNDER_ASAN
  // The sanitizers' runtime needs descriptors of its own (its checks read /proc/self/maps):
  // with none left it reports its own failure. The plain and ThreadSanitizer builds run it.
  GTEST_SKIP() << "needs descriptors the AddressSanitizer runtime would take";
#endif
  write("agent_id: a\nagent_secret: s\ndevice_name: d\n");
  const std::string before = read();
  // Runs in the child process of EXPECT_EXIT, so the lowered limit, the log sink and the exit
  // don't reach the test process.
  auto without_descriptors = [&] {
    std::string lines;
    log::set_sink_for_tests([&](std::string_view line) { lines.append(line); });
    log::set_level_for_tests(log::Level::Info);
    // Read while descriptors were left; the rewrite then finds none: logged, not fatal.
    auto loaded = AgentConfig::create_from(path_);
    struct rlimit none {
      0, 0
    };
    // Every descriptor beyond the standard three is taken: the open fails with EMFILE.
    ::setrlimit(RLIMIT_NOFILE, &none);
    const bool rewrite_refused = !loaded.set_device_name("lost too");
    auto cfg = AgentConfig::create_from(path_);
    // An unavailable configuration returns empty values, where a loaded file without the agent ID
    // would exit with 1.
    bool ok = !cfg.available() && cfg.unavailable_reason().find("Too many open files") != std::string::npos &&
              cfg.get_agent_id().empty() && !cfg.device_name();
    const bool refused = !cfg.set_device_name("lost");  // stores nothing: the other keys are unknown
    ok = ok && refused && rewrite_refused &&
         lines.find("ERROR: CVN-E10007 - Failed to write updated config to file. Too many open files") !=
             std::string::npos &&
         lines.find("WARN: Configuration not read now, tried again at its next use: ") != std::string::npos &&
         lines.find("ERROR: Device name not stored: ") != std::string::npos;
    if (!ok) std::fprintf(stderr, "reason: %s\nlines: %s\n", cfg.unavailable_reason().c_str(), lines.c_str());
    // Codes 7 and 8 differ from the 1 of a fatal error, so an unwanted fatal exit can't pass as
    // success. _Exit skips destructors and exit handlers, which might need descriptors.
    std::_Exit(ok ? 7 : 8);
  };
  EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(read(), before);
  EXPECT_TRUE(AgentConfig::create_from(path_).available());
}

TEST_F(ConfigTest, NonTextKeysAreMissing) {
  write("agent_id: [a, b]\nagent_secret: {x: 1}\n");
  auto cfg = AgentConfig::create_from(path_);
  EXPECT_EXIT(cfg.get_agent_id(), ::testing::ExitedWithCode(1), "CVN-E10008");
  EXPECT_EXIT(cfg.get_agent_secret(), ::testing::ExitedWithCode(1), "CVN-E10009");
}

TEST_F(ConfigTest, FailedRewriteIsFatalAndLeavesFileIntact) {
  // A file name so long that no temporary file can be made beside it: the rewrite fails
  // deterministically (also as root) while the original stays readable.
  path_ = (dir_ / std::string(240, 'c')).string();
  // File names are commonly limited to 255 bytes, so 240 can still be created but leave only 15
  // for anything a temporary name adds.
  write("agent_id: a\nagent_secret: b\n");
  auto cfg = AgentConfig::create_from(path_);
  EXPECT_EXIT((void)cfg.set_device_name("x"), ::testing::ExitedWithCode(1),
              "Error: CVN-E10007 - Failed to write updated config to file\n");
  // The child works on the same disk, so this read sees whatever the failed rewrite did to the
  // file.
  EXPECT_EQ(read(), "agent_id: a\nagent_secret: b\n");
}

TEST(Errors, DisplayIsMessageOnlyAndCodeTextSeparate) {
  using parts::errors::ErrorCode;
  EXPECT_EQ(fmt::format("{}", ErrorCode::E10012), "Could not bring down the Wireguard interface.");
  EXPECT_EQ(parts::errors::code_text(ErrorCode::E10012), "CVN-E10012");
  EXPECT_EQ(parts::errors::with_code(ErrorCode::E10002), "CVN-E10002 - Unhandled/unknown authentication error.");
}

TEST(Errors, FatalErrorWritesOneLineAndExitsOne) {
  // Anchored at both ends, the pattern allows no output before or after the single line, whose
  // timestamp is in UTC form with a closing Z.
  EXPECT_EXIT(parts::errors::fatal_error("boom"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z \\[Corvane Agent\\] ERROR: Error: boom\n$");
}

}  // namespace
