#pragma once
// What the bundle code's files share: the log target, the cancellation text, writes that
// name their file in the error, and the flush of a folder's names.
#include <cstdint>
#include <string>
#include <string_view>

#include "parts/deploy/zip_manager.hpp"
#include "util/expected.hpp"

namespace quillon::parts::deploy::detail {

inline constexpr std::string_view kTarget = "quillon::parts::deploy";
// The failure of a step whose deployment was given up while it ran.
inline constexpr std::string_view kCancelled = "the deployment was given up";

// util::write_all, failing with "{path}: {errno text}".
Status write_all(int fd, std::string_view data, const std::string& path);
// The directory holding `path`, for an fsync of the names in it.
void sync_parent(const std::string& path);
// What the file system holding `dir` can take.
Expected<DiskRoom> room_of(const std::string& dir);

}  // namespace quillon::parts::deploy::detail
