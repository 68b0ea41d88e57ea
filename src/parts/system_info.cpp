/*
 * Reads kernel facts by running uname twice and by loading a file under /boot. The raw release
 * text from the first function can be handed to the second as it is.
 */
#include "parts/system_info.hpp"

#include <sys/stat.h>

#include "util/files.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace quillon::parts::system_info {

Expected<std::pair<std::string, std::string>> get_uname_info() {
  auto all = util::run_process("uname", {"-a"});
  if (!all) return unexpected(all.error());
  auto release = util::run_process("uname", {"-r"});
  if (!release) return unexpected(release.error());
  return std::pair{util::utf8_lossy(all->out), util::utf8_lossy(release->out)};
}

Expected<std::string> get_kernel_config(const std::string& release) {
  // uname ends its output with a newline, so "6.1.0\n" must be trimmed to reach
  // /boot/config-6.1.0.
  std::string path = "/boot/config-" + std::string(util::trim(release));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected("Kernel config not found");
  auto text = util::read_file(path);
  if (!text) return unexpected(text.error());
  // Bad bytes are refused here, whereas the uname output is converted lossily.
  if (!util::is_valid_utf8(*text)) return unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace quillon::parts::system_info
