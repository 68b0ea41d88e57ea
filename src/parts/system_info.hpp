#pragma once
// The kernel's description of itself: `uname` output and the build configuration.
//
// Both are asked for at every authentication (every 4 s) and almost never change while the
// agent runs, so each is kept with what it came from and made again only when that changes:
// the `uname` output with the kernel's own identification (uname(2): node name, release,
// version, machine), the kernel configuration with its file's identity (device, inode, size,
// modification and change times). A changed host name or a replaced configuration file is
// therefore seen at the next authentication, as if nothing were kept.
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::system_info {

// How long one `uname` run may take before it is killed and counts as failed.
inline constexpr std::chrono::seconds kUnameDeadline{10};

// (output of `uname -a`, output of `uname -r`), neither trimmed; fails when `uname` cannot
// be started, passes its deadline, or prints more than 64 KiB (a release that long is no
// release). Runs on the io_context, holding no thread. A failure is not kept.
Task<Expected<std::pair<std::string, std::string>>> get_uname_info();
// The same with another program in the place of `uname` (tests).
Task<Expected<std::pair<std::string, std::string>>> get_uname_info_from(std::string program);

// The text of /boot/config-{release} (release trimmed). "Kernel config not found"
// when the file does not exist.
Expected<std::string> get_kernel_config(const std::string& release);

// The kernel configuration of `release` as a JSON string (quotes included), as it goes into
// the authentication body; the failures of get_kernel_config. Blocking (reads the file when
// it changed; a stat otherwise).
Expected<std::shared_ptr<const std::string>> get_kernel_config_json(const std::string& release);
// The same for a configuration file at `path` (tests).
Expected<std::shared_ptr<const std::string>> kernel_config_json_at(const std::string& path);
// The kept encoding when the file is still the one it was made from (one stat, no read: cheap
// enough for a worker thread); nothing when it has to be read (get_kernel_config_json).
std::shared_ptr<const std::string> kept_kernel_config_json(const std::string& release);
std::shared_ptr<const std::string> kept_kernel_config_json_at(const std::string& path);

}  // namespace quillon::parts::system_info
