#pragma once
// Whole-file reads and atomic whole-file rewrites.
#include <sys/types.h>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "util/expected.hpp"

namespace quillon::util {

Expected<std::string> read_file(const std::string& path);

// Why read_regular_file failed: `error` is the errno of the open (0 for a file that is not
// a regular one, or is over the size limit), `text` says what happened, with the path.
struct FileReadError {
  int error = 0;
  std::string text;
};

// Whether read_regular_file reads through a symbolic link at the path (the link's target is
// then what must be a regular file) or refuses it.
enum class Links { Refuse, Follow };

// Reads a file the agent keeps itself (configuration, log positions) or a small system file:
// opened with O_NONBLOCK, so a FIFO or device put in the file's place cannot stall the
// reading thread; anything but a regular file, and a file of more than `max_bytes`, is
// refused. With Links::Refuse (O_NOFOLLOW) a symbolic link at the path is refused too.
Expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes,
                                                       Links links = Links::Refuse);

// The file a path names once every symbolic link on the way is followed (realpath); errno
// is kept for the caller when it fails.
Expected<std::string, FileReadError> resolve_links(const std::string& path);

// Removes the temporary files write_file_atomic leaves beside `path` when the process is
// killed or the power fails half-way (".{file name}.{16 hex digits}.tmp"); they may hold
// what the file holds (a secret). Returns the paths removed. For start-up, when nothing
// else writes the file.
std::vector<std::string> remove_write_leftovers(const std::string& path);

// Whether an open failed for lack of descriptors (EMFILE, ENFILE): the file itself is
// fine, and a later try may well succeed.
bool out_of_descriptors(int error);

// Both keep the old or the new content under the name through a power cut, on the file
// systems a device runs (ext4, btrfs):
// Synced: the data is flushed to storage (fsync) before the rename, and the call waits
// for it; for files rewritten rarely.
// RenameOnly: no wait for the storage; the rename over the existing file is what keeps
// it whole: ext4 (auto_da_alloc, its default) and btrfs write a file renamed over another
// one out before the rename is committed. For files rewritten many times a second (the
// log positions). A file that did not exist before has no old content to keep: after a
// power cut it may be found empty.
enum class Durability { Synced, RenameOnly };

// Writes all of `data` to the descriptor, going on after interrupted writes; false (with
// errno set) when a write fails.
bool write_all(int fd, std::string_view data);

// Replaces `path` with `data` atomically: a temporary file in the same directory is
// written, flushed and renamed over the target, so a reader sees the old or the new
// content, never a mix. An existing file keeps its mode; a new one gets `new_mode`
// (before the umask) unless `force_mode` is given, which is applied in every case. The
// temporary file is created 0600 whenever the file exists or a mode is forced (only then
// is its mode set afterwards), so nobody can open it while it is given its content. On a
// failure the file is as it was, no temporary file is left, and errno holds the failing
// call's error number.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode = 0666,
                         std::optional<mode_t> force_mode = std::nullopt, Durability durability = Durability::Synced);

}  // namespace quillon::util
