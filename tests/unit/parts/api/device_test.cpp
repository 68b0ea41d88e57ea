// The device description's own reads: a read that finds no descriptor fails the round,
// not the agent; the operating-system type is still fatal when it is not one we run on.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "parts/api/device.hpp"

using namespace quillon;
namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__)
#define QUILLON_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the sanitizer through __has_feature. The check is nested because a preprocessor
// without that operator could not parse the call.
#define QUILLON_UNDER_ASAN 1
#endif
#endif

TEST(DeviceDescription, OperatingSystemTypeReadOrFatal) {
  const fs::path dir = fs::temp_directory_path() / ("device-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string path = (dir / "ostype").string();
  std::ofstream(path) << "Linux\n";
  // The result is trimmed and lower-cased: "Linux\n" gives "linux". A failed read becomes "" and
  // fails the comparison.
  EXPECT_EQ(parts::api::operating_system_name_from(path).value_or(""), "linux");
  std::ofstream(path) << "Plan9\n";
  // The exit happens in a child process, so the test carries on. The message keeps the file's own
  // spelling.
  EXPECT_EXIT((void)parts::api::operating_system_name_from(path), ::testing::ExitedWithCode(1),
              "CVN-E10004 .* You had Plan9\\.");
  EXPECT_EXIT((void)parts::api::operating_system_name_from(path + ".absent"), ::testing::ExitedWithCode(1),
              "CVN-E10005");
  fs::remove_all(dir);
}

TEST(DeviceDescription, NoDescriptorLeftFailsTheReadsWithoutEndingTheAgent) {
#ifdef QUILLON_UNDER_ASAN
  GTEST_SKIP() << "needs descriptors the AddressSanitizer runtime would take";
#endif
  auto without_descriptors = [] {
    // Read while descriptors remain, this shows the id is readable here, so the later failure
    // comes from the limit.
    const auto before = parts::api::get_machine_id();
    // With both limits at zero no new descriptor can be opened, but stderr, already open, still
    // works.
    struct rlimit none {
      0, 0
    };
    ::setrlimit(RLIMIT_NOFILE, &none);
    auto os = parts::api::get_operating_system_name();
    auto id = parts::api::get_machine_id();
    const bool ok = before && !os && os.error().find("Too many open files") != std::string::npos && !id &&
                    id.error().find("Too many open files") != std::string::npos;
    if (!ok)
      std::fprintf(stderr, "os: %s id: %s\n", os ? "read" : os.error().c_str(), id ? "read" : id.error().c_str());
    // Neither code is 1, the fatal exit's status, so a read that ended the process cannot pass.
    std::_Exit(ok ? 7 : 8);
  };
  EXPECT_EXIT(without_descriptors(), ::testing::ExitedWithCode(7), "");
}
