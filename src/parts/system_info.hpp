#pragma once
// The kernel's description of itself: `uname` output and the build configuration.
#include <chrono>
#include <string>
#include <utility>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::system_info {

// How long one `uname` run may take before it is killed and counts as failed.
inline constexpr std::chrono::seconds kUnameDeadline{10};

// (output of `uname -a`, output of `uname -r`), neither trimmed; fails when `uname` cannot
// be started, passes its deadline, or prints more than 64 KiB (a release that long is no
// release). Runs on the io_context, holding no thread.
Task<Expected<std::pair<std::string, std::string>>> get_uname_info();
// The text of /boot/config-{release} (release trimmed). "Kernel config not found"
// when the file does not exist.
Expected<std::string> get_kernel_config(const std::string& release);

}  // namespace quillon::parts::system_info
