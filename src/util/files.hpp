#pragma once
// Whole-file reads and atomic whole-file rewrites.
#include <optional>
#include <string>
#include <sys/types.h>

#include "util/expected.hpp"

namespace quillon::util {

Expected<std::string> read_file(const std::string& path);

// Synced: the data reaches the storage before the rename (survives a power cut).
// RenameOnly: still atomic for readers, without the flush to storage; for files rewritten
// many times a second whose loss on a power cut is harmless (flash wear, throughput). The
// new file takes the target's name by an exchange of the two names and the old one is then
// removed, so the file system starts no write of its own either (a rename over an existing
// file makes ext4 write the new data out at once); after a power cut the file may be found
// empty or missing.
enum class Durability { Synced, RenameOnly };

// Writes all of `data` to the descriptor, going on after interrupted writes; false (with
// errno set) when a write fails.
bool write_all(int fd, std::string_view data);

// Replaces `path` with `data` atomically: a temporary file in the same directory is
// written, flushed and renamed over the target, so a reader sees the old or the new
// content, never a mix. An existing file keeps its mode; a new one gets `new_mode`
// (before the umask) unless `force_mode` is given, which is applied in every case.
Status write_file_atomic(const std::string& path, std::string_view data, mode_t new_mode = 0666,
                         std::optional<mode_t> force_mode = std::nullopt,
                         Durability durability = Durability::Synced);

}  // namespace quillon::util
