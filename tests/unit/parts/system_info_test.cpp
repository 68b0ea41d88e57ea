// The kernel's description kept between authentications: made again exactly when what it
// came from changes, and the authentication body that carries it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "parts/api/agent_api.hpp"
#include "parts/system_info.hpp"
#include "runtime/runtime.hpp"

using namespace quillon;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace system_info = quillon::parts::system_info;

namespace {

// Checks that the kernel configuration and the `uname` output are kept from one call to the next,
// and that the authentication body carries its members in the right order and encoding. The first
// tests write files into a Folder, ask for the value, then change the file or ask again, comparing
// pointers, texts or a count of runs. What is kept outlasts a single call, so Folder builds its
// path from the pid and a counter, and no two tests meet on one path.
class Folder {
 public:
  Folder()
      : dir_(fs::temp_directory_path() / ("system-info-" + std::to_string(::getpid()) + "-" + std::to_string(n_++))) {
    fs::create_directories(dir_);
  }
  ~Folder() {
    std::error_code ec;
    // With an error_code a failed removal is reported there, not thrown: an exception leaving a
    // destructor would end the program.
    fs::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const {
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller goes on. An existing file is truncated in place and keeps its inode.
    std::ofstream(path(name), std::ios::binary) << text;
  }

 private:
  static inline int n_ = 0;
  fs::path dir_;
};

std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(KernelConfigKept, EncodedOnceAndReadAgainWhenTheFileChanges) {
  Folder dir;
  auto file = dir.path("config-6.1.0");
  std::string first = "CONFIG_A=y\n# CONFIG_B is not set\nCONFIG_CMDLINE=\"console=ttyS0 \\\"quiet\\\"\"\n\t\x01\n";
  dir.write("config-6.1.0", first);

  auto a = system_info::kernel_config_json_at(file);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(nlohmann::json::parse(**a).get<std::string>(), first);  // a JSON string of the whole text
  auto b = system_info::kernel_config_json_at(file);
  ASSERT_TRUE(b);
  // Comparing pointers, not texts, tells the kept object from an equal one encoded anew.
  EXPECT_EQ(a->get(), b->get()) << "an unchanged file is not read and encoded again";
  EXPECT_EQ(system_info::kept_kernel_config_json_at(file).get(), a->get());

  // Rewritten in place, the same size, and its modification time set back: the change time
  // still tells.
  struct stat before {};
  // Taken before the rewrite, which moves the modification time.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  std::string second = first;
  // Index 7 is the `A` of `CONFIG_A=y`, so the line becomes `CONFIG_m=y` and the length stays the
  // same.
  second[7] = 'm';
  dir.write("config-6.1.0", second);
  timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // Asked before kernel_config_json_at, which would read the file again and hide whether the old
  // entry was still accepted.
  EXPECT_EQ(system_info::kept_kernel_config_json_at(file), nullptr) << "a changed file must be read again";
  auto c = system_info::kernel_config_json_at(file);
  ASSERT_TRUE(c);
  EXPECT_EQ(nlohmann::json::parse(**c).get<std::string>(), second);

  // Replaced by a rename (a kernel upgrade's package): another inode.
  dir.write("new", "CONFIG_X=y\n");
  fs::rename(dir.path("new"), file);
  auto d = system_info::kernel_config_json_at(file);
  ASSERT_TRUE(d);
  EXPECT_EQ(**d, "\"CONFIG_X=y\\n\"");
}

TEST(KernelConfigKept, FailuresAreNotKept) {
  Folder dir;
  auto file = dir.path("config");
  // One path is missing, then invalid, then good: a kept error would come back in a later step.
  auto missing = system_info::kernel_config_json_at(file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Kernel config not found");

  dir.write("config", "CONFIG_A=\xff\n");
  auto invalid = system_info::kernel_config_json_at(file);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "stream did not contain valid UTF-8");

  dir.write("config", "CONFIG_A=y\n");
  auto fixed = system_info::kernel_config_json_at(file);
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(**fixed, "\"CONFIG_A=y\\n\"");
}

// A stand-in for `uname` that counts its runs in a file beside it.
TEST(UnameKept, RunsOnceWhileTheKernelSaysTheSame) {
  Folder dir;
  auto counter = dir.path("runs");
  auto program = dir.path("fake-uname");
  dir.write(
      "fake-uname",
      "#!/bin/sh\necho run >> '" + counter +
          "'\n"
          "if [ \"$1\" = -r ]; then echo 6.1.0-test; else echo 'Linux host 6.1.0-test #1 SMP aarch64 GNU/Linux'; fi\n");
  fs::permissions(program, fs::perms::owner_all);
  runtime::Runtime rt(1);
  auto once = [&](const std::string& prog) {
    std::promise<Expected<std::pair<std::string, std::string>>> done;
    auto f = done.get_future();
    // co_spawn gets the lambda itself, not the task from calling it, so the captures live as long
    // as the coroutine.
    asio::co_spawn(
        rt.executor(),
        [&done, prog]() -> Task<void> { done.set_value(co_await system_info::get_uname_info_from(prog)); },
        asio::detached);
    if (f.wait_for(60s) != std::future_status::ready) std::abort();  // a hang must fail, not block the suite
    return f.get();
  };
  auto first = once(program);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->first, "Linux host 6.1.0-test #1 SMP aarch64 GNU/Linux\n");  // untrimmed
  EXPECT_EQ(first->second, "6.1.0-test\n");
  auto second = once(program);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  // One lookup runs the program twice, for the full line and for `-r`; the second lookup adds no
  // run.
  EXPECT_EQ(read(counter), "run\nrun\n") << "the second authentication ran `uname` again";

  // A program that cannot be started, or that fails, fails every time, nothing kept. (Under
  // user-mode emulation a missing program ends with status 127 rather than failing to start.)
  dir.write("failing-uname", "#!/bin/sh\necho run >> '" + counter + "'\necho partial; exit 1\n");
  fs::permissions(dir.path("failing-uname"), fs::perms::owner_all);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(once(dir.path("absent")));
    EXPECT_FALSE(once(dir.path("failing-uname")));
  }
  // Two runs from before, plus one for each of the two failing lookups: a lookup stops at its
  // first failed run, and the absent program writes nothing.
  EXPECT_EQ(read(counter), "run\nrun\nrun\nrun\n") << "a failed run was kept";
}

TEST(AuthenticationBody, EightMembersInOrderWithTheEncodedConfiguration) {
  std::string config = "CONFIG_A=y\n\"quoted\" \\ \x7f\n";
  auto encoded = nlohmann::json(config).dump();
  struct Case {
    std::string kernel_json, expect_config;
  };
  // With no configuration the member must still be there as an empty string, or the body would not
  // parse.
  for (const auto& c : {Case{encoded, config}, Case{"", ""}}) {
    auto body = parts::api::authentication_body("agent-\"1\"", "s\xc3\xa9", std::string(64, 'a'), "Linux x\n",
                                                c.kernel_json, "linux");
    // ordered_json keeps the order of the text. The plain type sorts its keys, and as the expected
    // names are in alphabetical order, it would hide a wrong order.
    auto j = nlohmann::ordered_json::parse(body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "agentSecret", "agentVersion", "architecture", "deviceInfo",
                                              "kernelConfig", "machineId", "operatingSystem"}));
    EXPECT_EQ(j["agentId"], "agent-\"1\"");
    EXPECT_EQ(j["agentSecret"], "s\xc3\xa9");
    EXPECT_EQ(j["deviceInfo"], "Linux x\n");
    EXPECT_EQ(j["kernelConfig"], c.expect_config);
    EXPECT_EQ(j["architecture"], "arm64");
    // Writing the parsed body again must give the same bytes, which rules out extra spaces and
    // needless escapes; `false` leaves the UTF-8 of the secret unescaped.
    EXPECT_EQ(j.dump(-1, ' ', false), body) << "compact, as the JSON library writes it";
  }
}

}  // namespace
