#pragma once
// The kernel's description of itself: `uname` output and the build configuration.
#include <string>
#include <utility>

#include "util/expected.hpp"

namespace quillon::parts::system_info {

// (output of `uname -a`, output of `uname -r`), neither trimmed; fails only when
// `uname` cannot be started.
Expected<std::pair<std::string, std::string>> get_uname_info();
// The text of /boot/config-{release} (release trimmed). "Kernel config not found"
// when the file does not exist.
Expected<std::string> get_kernel_config(const std::string& release);

}  // namespace quillon::parts::system_info
