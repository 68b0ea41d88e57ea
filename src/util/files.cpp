/*
 * Reads whole files into memory and replaces files through a temporary sibling that is renamed
 * over the target. A replacement fixes the temporary file's permissions first, then writes,
 * optionally syncs, closes and renames, so a reader of the path finds the old content or the new,
 * never a part. Failures before the rename delete the temporary file. One left behind by an
 * interrupted process is recognised by its name and removed by a separate sweep.
 */
#include "util/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "util/errno_text.hpp"
#include "util/text.hpp"

namespace quillon::util {
namespace {
// ".{file name}.{16 hex digits}.tmp" beside the file; the positions store sweeps its own
// leftovers by this form (remove_save_leftovers).
std::string temp_name_for(const std::string& path) {
  // The temporary file shares the target's directory because rename cannot cross filesystems. A
  // path without a slash leaves `dir` empty, which means the working directory.
  auto slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.{}.tmp", dir, base, random_token(16, kHexDigits));
}
Status rename_into_place(const std::string& tmp, const std::string& path) {
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno, which is restored for callers that inspect it.
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return unexpected(errno_text(e));
  }
  return {};
}

}  // namespace

// Loops because write may accept only part of the data. On false, errno holds the reason, with EIO
// standing in when write reports zero bytes; some data may already be written.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) {
      errno = EIO;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Expected<std::string> read_file(const std::string& path) {
  // One open, read and close; no stream objects.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
  std::string out;
  struct stat st {};
  // The size is only a hint for reserving memory; the loop reads until end of file whatever fstat
  // said.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return unexpected(fmt::format("{}: read error", path));
    }
    break;
  }
  ::close(fd);
  return out;
}

// EMFILE is the process's own limit, ENFILE the whole system's.
bool out_of_descriptors(int error) { return error == EMFILE || error == ENFILE; }

Expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes, Links links) {
  const int nofollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, so the type check below
  // can refuse it. O_NOFOLLOW covers only the last path component.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | nofollow | O_NONBLOCK);
  if (fd < 0) {
    int e = errno;
    return unexpected(FileReadError{e, fmt::format("{}: {}", path, errno_text(e))});
  }
  // Closes the descriptor on each failure after the open. Code 0 marks a refusal by this
  // function's own rules, other codes are errno values.
  auto fail = [&](int e, std::string text) -> Expected<std::string, FileReadError> {
    ::close(fd);
    return unexpected(FileReadError{e, fmt::format("{}: {}", path, text)});
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno, errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(0, "not a regular file");
  // Refuses an oversized file before reserving memory for it; exactly `max_bytes` is accepted.
  if (static_cast<std::uintmax_t>(st.st_size) > max_bytes)
    return fail(0, fmt::format("larger than {} bytes", max_bytes));
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      // The file may grow while it is read: the limit holds for what is read, too.
      if (out.size() + static_cast<std::size_t>(n) > max_bytes)
        return fail(0, fmt::format("larger than {} bytes", max_bytes));
      out.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno, errno_text(errno));
    break;
  }
  ::close(fd);
  return out;
}

Status write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode,
                         std::optional<mode_t> force_mode, Durability durability) {
  // The existing file's mode and owner matter only when no mode is forced.
  struct stat st {};
  // Stays false under a forced mode even when the file is there, so its owner is not carried over
  // either.
  bool exists = !force_mode && ::stat(path.c_str(), &st) == 0;
  std::string tmp = temp_name_for(path);
  // Owner-only until its mode is set: the content may be a secret the final mode keeps from
  // others, and an open made in between would keep its access.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, force_mode || exists ? 0600 : new_mode);
  if (fd < 0) return unexpected(errno_text(errno));
  auto fail = [&](int e) -> Status {
    ::close(fd);
    ::unlink(tmp.c_str());
    errno = e;
    return unexpected(errno_text(e));
  };
  if (force_mode) {
    // Unlike the mode given to open, fchmod is not reduced by the umask.
    if (::fchmod(fd, *force_mode) != 0) return fail(errno);
  } else if (exists) {
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return fail(errno);
    // Giving a file to another owner normally takes root; a failure here is ignored and the write
    // goes on.
    if (::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!write_all(fd, data)) return fail(errno);
  // Synced before the rename, so the final name does not point at content still waiting to reach
  // the disk.
  if (durability == Durability::Synced && ::fsync(fd) != 0) return fail(errno);
  // Close can report a delayed write error. `fail` is not used because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    errno = e;
    return unexpected(errno_text(e));
  }
  return rename_into_place(tmp, path);
}

Expected<std::string, FileReadError> resolve_links(const std::string& path) {
  // With a null buffer realpath allocates the result, which must be freed here. Each component of
  // the path has to exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    const int e = errno;
    return unexpected(FileReadError{e, fmt::format("{}: {}", path, errno_text(e))});
  }
  std::string out(resolved);
  ::free(resolved);
  return out;
}

namespace {
bool is_write_leftover_of(std::string_view name, std::string_view base) {
  // "." + base + "." + 16 hex digits + ".tmp"
  if (name.size() != base.size() + 22 || name[0] != '.' || name.substr(1, base.size()) != base) return false;
  // The length check above keeps these fixed offsets in range: for base "a.db" the name has 4 + 22
  // = 26 characters, and the 21 left here are a dot, 16 digits and ".tmp".
  name.remove_prefix(1 + base.size());
  if (name[0] != '.' || name.substr(17) != ".tmp") return false;
  for (char c : name.substr(1, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

// Run this only while no write_file_atomic for the same path is in progress, since its live
// temporary file matches too. A directory that cannot be opened gives an empty list.
std::vector<std::string> remove_write_leftovers(const std::string& path) {
  auto slash = path.find_last_of('/');
  // "x" is looked for in ".", "/x" in "/" and "/a/x" in "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::vector<std::string> removed;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return removed;
  while (struct dirent* e = ::readdir(d)) {
    if (!is_write_leftover_of(e->d_name, base)) continue;
    // Only names actually deleted are reported; a failed unlink is skipped.
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed.push_back(fmt::format("{}/{}", dir, e->d_name));
  }
  ::closedir(d);
  return removed;
}

}  // namespace quillon::util
