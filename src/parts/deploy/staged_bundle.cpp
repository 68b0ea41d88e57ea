// The staging folder of a bundle, its swap into place, and the start-up sweep of what
// earlier runs left.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/bundle_files.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "util/errno_text.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quillon::parts::deploy {
namespace {
using detail::kTarget;
using detail::sync_parent;
using util::errno_text;
}  // namespace

Status detail::write_all(int fd, std::string_view data, const std::string& path) {
  if (util::write_all(fd, data)) return {};
  return unexpected(fmt::format("{}: {}", path, util::errno_text(errno)));
}

void detail::sync_parent(const std::string& path) {
  auto slash = path.find_last_of('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string ensure_trailing_slash(std::string_view path) {
  std::string out(path);
  if (!out.empty() && out.back() != '/' && out.back() != '\\') out.push_back('/');
  return out;
}

Status recreate_directory(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return unexpected(fmt::format("{}: {}", path, ec.message()));
  }
  if (::mkdir(path.c_str(), 0777) != 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  return {};
}

std::string ZipManager::bundle_directory(const std::string& program_id) const {
  return ensure_trailing_slash(programs_dir_) + program_id;
}

Expected<StagedBundle> ZipManager::create_staging(const std::string& program_id) const {
  // mkdir, not mkdtemp: the folder gets a bundle directory's mode, 0777 before the umask.
  std::string path;
  for (int attempt = 0;; ++attempt) {
    path = fmt::format("{}{}{}", ensure_trailing_slash(programs_dir_), kStagingPrefix,
                       util::random_token(12, util::kHexDigits));
    if (::mkdir(path.c_str(), 0777) == 0) break;
    if (errno != EEXIST || attempt == 100) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    ::rmdir(path.c_str());
    return unexpected(fmt::format("{}: {}", path, errno_text(e)));
  }
  (void)::flock(fd, LOCK_EX | LOCK_NB);  // in use: the start-up sweep of another agent keeps it
  return StagedBundle(std::move(path), bundle_directory(program_id), fd,
                      ensure_trailing_slash(programs_dir_) + std::string(kPreviousPrefix) + program_id);
}

StagedBundle::StagedBundle(StagedBundle&& other) noexcept
    : staging_(std::move(other.staging_)),
      target_(std::move(other.target_)),
      previous_(std::move(other.previous_)),
      lock_fd_(other.lock_fd_),
      swapped_(other.swapped_) {
  other.swapped_ = false;
  other.staging_.clear();
  other.lock_fd_ = -1;
}

StagedBundle::~StagedBundle() { discard(); }

void StagedBundle::discard() {
  // The new names reach storage now, once the program runs again, not while it is down.
  if (swapped_) {
    sync_parent(target_);
    swapped_ = false;
  }
  if (!staging_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    if (ec) log::debug(kTarget, "Could not remove {}: {}", staging_, ec.message());
    staging_.clear();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);
    lock_fd_ = -1;
  }
}

Status StagedBundle::swap_in() {
  if (staging_.empty()) return unexpected("the staged bundle was already removed");
  // The files' data is on storage already (each file was flushed as it was written, and
  // the folder after them): the ext4 and btrfs journals may otherwise commit the exchange
  // before data written moments earlier. Nothing is flushed here, while the program is down.
  struct stat st {};
  if (::lstat(target_.c_str(), &st) != 0) {
    if (errno != ENOENT) return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
    // No bundle folder yet: the staging folder takes its name.
    if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0)
      return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
    staging_.clear();
    swapped_ = true;
    return {};
  }
  if (::renameat2(AT_FDCWD, staging_.c_str(), AT_FDCWD, target_.c_str(), RENAME_EXCHANGE) == 0) {
    swapped_ = true;
    return {};
  }
  const int e = errno;
  if (e != EINVAL && e != ENOSYS && e != EOPNOTSUPP) return unexpected(fmt::format("{}: {}", target_, errno_text(e)));
  // A file system without the exchange: the old folder is renamed aside, then the new one
  // in. A kill or a power cut between the two leaves no bundle folder: the start-up sweep
  // puts the previous folder back.
  const std::string aside = previous_.empty() ? staging_ + "-previous" : previous_;
  if (::rename(target_.c_str(), aside.c_str()) != 0)
    return unexpected(fmt::format("{}: {}", target_, errno_text(errno)));
  if (::rename(staging_.c_str(), target_.c_str()) != 0) {
    const int e2 = errno;
    (void)::rename(aside.c_str(), target_.c_str());
    return unexpected(fmt::format("{}: {}", target_, errno_text(e2)));
  }
  staging_ = aside;
  swapped_ = true;
  return {};
}

void sweep_bundle_leftovers(const std::string& programs_dir) {
  DIR* d = ::opendir(programs_dir.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kDownloadPrefix) || name.starts_with(kStagingPrefix) || name.starts_with(kPreviousPrefix))
      names.emplace_back(name);
  }
  ::closedir(d);
  const std::string dir = ensure_trailing_slash(programs_dir);
  for (const auto& name : names) {
    if (!name.starts_with(kPreviousPrefix)) continue;
    // A whole folder renamed aside by a swap that was cut short before the new one took
    // its name: the program gets its folder back.
    const std::string program_id = name.substr(kPreviousPrefix.size());
    if (!cc::program_logs::is_safe_program_id(program_id)) continue;
    const std::string aside = dir + name;
    const std::string target = dir + program_id;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 || errno != ENOENT) continue;
    if (::lstat(aside.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      sync_parent(target);
      log::info(kTarget, "Put back the program folder {} from {}", target, aside);
    } else {
      log::warn(kTarget, "Could not put back the program folder {} from {}: {}", target, aside, errno_text(errno));
    }
  }
  for (const auto& name : names) {
    const std::string path = dir + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // put back above
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      ::close(fd);  // a deployment of another agent process is using it
      continue;
    }
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (fd >= 0) ::close(fd);
    if (ec)
      log::warn(kTarget, "Could not remove the leftover {}: {}", path, ec.message());
    else
      log::info(kTarget, "Removed the leftover {}", path);
  }
}

}  // namespace quillon::parts::deploy
