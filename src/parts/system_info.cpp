#include "parts/system_info.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/process.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quillon::parts::system_info {

Task<Expected<std::pair<std::string, std::string>>> get_uname_info() {
  const runtime::ProcessOptions options{.deadline = kUnameDeadline};
  // Coroutine arguments are built as named objects (GCC 12 mishandles temporaries there).
  std::string program = "uname";
  std::vector<std::string> all_args{"-a"}, release_args{"-r"};
  auto all = co_await runtime::run_process(program, std::move(all_args), options);
  if (!all) co_return unexpected(std::move(all.error()));
  auto release = co_await runtime::run_process(program, std::move(release_args), options);
  if (!release) co_return unexpected(std::move(release.error()));
  co_return std::pair{util::utf8_lossy(all->out), util::utf8_lossy(release->out)};
}

Expected<std::string> get_kernel_config(const std::string& release) {
  std::string path = "/boot/config-" + std::string(util::trim(release));
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return unexpected("Kernel config not found");
  auto text = util::read_file(path);
  if (!text) return unexpected(text.error());
  if (!util::is_valid_utf8(*text)) return unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace quillon::parts::system_info
