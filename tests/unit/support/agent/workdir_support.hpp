#pragma once
// A working directory of the test's own: cloud calls read config/default.yml relative to the
// working directory, so a test that makes them enters a folder holding one, and leaves it
// (removed) at its end. Declare it before the runtime, so every task that could still read the
// configuration has stopped when it goes.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "channel_test_support.hpp"

namespace channel_test {

class ScopedWorkdir {
 public:
  explicit ScopedWorkdir(std::string_view prefix)
      : old_cwd_(std::filesystem::current_path()),
        dir_(std::filesystem::temp_directory_path() / unique_program_id(prefix)) {
    std::filesystem::create_directories(dir_ / "config");
    std::filesystem::create_directories(dir_ / "programs");
    std::ofstream(dir_ / "config/default.yml") << "agent_id: agent-1\nagent_secret: secret-1\ndevice_name: Bench\n";
    std::filesystem::current_path(dir_);
  }
  ~ScopedWorkdir() {
    std::error_code ec;
    std::filesystem::current_path(old_cwd_, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  ScopedWorkdir(const ScopedWorkdir&) = delete;
  ScopedWorkdir& operator=(const ScopedWorkdir&) = delete;

  // A programs folder inside it, for a deployment's bundles.
  std::string programs() const { return (dir_ / "programs").string(); }

 private:
  std::filesystem::path old_cwd_;
  std::filesystem::path dir_;
};

}  // namespace channel_test
