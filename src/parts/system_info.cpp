#include "parts/system_info.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/process.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::system_info {
namespace {

// What the output of `uname` is made of; empty when the kernel cannot be asked (then
// nothing is kept).
std::string kernel_identity(const std::string& program) {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  std::string key = program;
  for (const char* field : {u.sysname, u.nodename, u.release, u.version, u.machine}) {
    key += '\0';
    key += field;
  }
  return key;
}

struct UnameKept {
  std::mutex m;
  std::string key;
  std::pair<std::string, std::string> value;
};

UnameKept& uname_kept() {
  static auto* kept = new UnameKept;  // lives as long as the process: read by any task at any time
  return *kept;
}

// Two files are the same version of the configuration when none of these differ.
struct FileIdentity {
  dev_t dev{};
  ino_t ino{};
  off_t size{};
  timespec mtime{}, ctime{};
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

struct ConfigKept {
  std::mutex m;
  std::string path;
  FileIdentity identity;
  std::shared_ptr<const std::string> json;
};

ConfigKept& config_kept() {
  static auto* kept = new ConfigKept;
  return *kept;
}

Expected<std::string> read_config(const std::string& path) {
  auto text = util::read_file(path);
  if (!text) return unexpected(text.error());
  if (!util::is_valid_utf8(*text)) return unexpected("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

Task<Expected<std::pair<std::string, std::string>>> get_uname_info_from(std::string program) {
  auto key = kernel_identity(program);
  auto& kept = uname_kept();
  if (!key.empty()) {
    std::lock_guard lk(kept.m);
    if (kept.key == key) co_return kept.value;
  }
  const runtime::ProcessOptions options{.deadline = kUnameDeadline};
  // Coroutine arguments are built as named objects (GCC 12 mishandles temporaries there).
  std::vector<std::string> all_args{"-a"}, release_args{"-r"};
  auto all = co_await runtime::run_process(program, std::move(all_args), options);
  if (!all) co_return unexpected(std::move(all.error()));
  // A `uname` that failed (or could not be run: a shell's 127) printed no description.
  if (all->exit_status != 0)
    co_return unexpected(fmt::format("`{} -a` ended with status {}", program, all->exit_status));
  auto release = co_await runtime::run_process(program, std::move(release_args), options);
  if (!release) co_return unexpected(std::move(release.error()));
  if (release->exit_status != 0)
    co_return unexpected(fmt::format("`{} -r` ended with status {}", program, release->exit_status));
  std::pair value{util::utf8_lossy(all->out), util::utf8_lossy(release->out)};
  // Kept only when the kernel said the same before and after the runs.
  if (!key.empty() && kernel_identity(program) == key) {
    std::lock_guard lk(kept.m);
    kept.key = std::move(key);
    kept.value = value;
  }
  co_return value;
}

Task<Expected<std::pair<std::string, std::string>>> get_uname_info() {
  std::string program = "uname";
  co_return co_await get_uname_info_from(std::move(program));
}

Expected<std::string> get_kernel_config(const std::string& release) {
  std::string path = "/boot/config-" + std::string(util::trim(release));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected("Kernel config not found");
  return read_config(path);
}

Expected<std::shared_ptr<const std::string>> kernel_config_json_at(const std::string& path) {
  auto before = identity_of(path);
  if (!before) return unexpected("Kernel config not found");
  auto& kept = config_kept();
  {
    std::lock_guard lk(kept.m);
    if (kept.json && kept.path == path && kept.identity == *before) return kept.json;
  }
  auto text = read_config(path);
  if (!text) return unexpected(text.error());
  auto json = std::make_shared<const std::string>(util::to_json_text(nlohmann::json(std::move(*text))));
  // Kept only when the file did not change while it was read.
  if (auto after = identity_of(path); after && *after == *before) {
    std::lock_guard lk(kept.m);
    kept.path = path;
    kept.identity = *before;
    kept.json = json;
  }
  return json;
}

std::shared_ptr<const std::string> kept_kernel_config_json_at(const std::string& path) {
  auto now = identity_of(path);
  if (!now) return nullptr;
  auto& kept = config_kept();
  std::lock_guard lk(kept.m);
  if (kept.json && kept.path == path && kept.identity == *now) return kept.json;
  return nullptr;
}

std::shared_ptr<const std::string> kept_kernel_config_json(const std::string& release) {
  return kept_kernel_config_json_at("/boot/config-" + std::string(util::trim(release)));
}

Expected<std::shared_ptr<const std::string>> get_kernel_config_json(const std::string& release) {
  return kernel_config_json_at("/boot/config-" + std::string(util::trim(release)));
}

}  // namespace quillon::parts::system_info
