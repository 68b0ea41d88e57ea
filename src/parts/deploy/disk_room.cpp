// The free space a bundle may take: the reserve, the checks before an extraction and
// during a download.
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "parts/deploy/bundle_files.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "util/errno_text.hpp"

namespace quillon::parts::deploy {
namespace {
constexpr std::string_view kNoRoom = "not enough free space for the bundle: ";

std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }
}  // namespace

Expected<DiskRoom> detail::room_of(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) return unexpected(fmt::format("{}: {}", dir, util::errno_text(errno)));
  DiskRoom room;
  const std::uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  room.total_bytes = static_cast<std::uint64_t>(vfs.f_blocks) * unit;
  room.free_bytes = static_cast<std::uint64_t>(vfs.f_bfree) * unit;
  room.block_size = vfs.f_bsize ? vfs.f_bsize : 4096;
  room.total_inodes = vfs.f_files;
  room.free_inodes = vfs.f_ffree;
  return room;
}

std::uint64_t space_reserve(std::uint64_t total_bytes) {
  return std::min(total_bytes / 100 * kSpaceReservePercent, kMaxSpaceReserveBytes);
}

bool is_room_refusal(const std::string& error) { return error.starts_with(kNoRoom); }

Status check_room(const DiskRoom& room, std::uint64_t bytes_rounded, std::uint64_t file_count) {
  const std::uint64_t reserve = space_reserve(room.total_bytes);
  const std::uint64_t usable = room.free_bytes > reserve ? room.free_bytes - reserve : 0;
  if (bytes_rounded > usable)
    return unexpected(fmt::format("{}it unpacks to {}, {} is free and {} of it is kept in reserve", kNoRoom,
                                  mib(bytes_rounded), mib(room.free_bytes), mib(reserve)));
  // One inode per file, and the same share of them kept free.
  if (room.total_inodes > 0) {
    const std::uint64_t inode_reserve = room.total_inodes / 100 * kSpaceReservePercent;
    const std::uint64_t usable_inodes = room.free_inodes > inode_reserve ? room.free_inodes - inode_reserve : 0;
    if (file_count > usable_inodes)
      return unexpected(fmt::format("{}it holds {} files, {} inodes are free and {} of them are kept in reserve",
                                    kNoRoom, file_count, room.free_inodes, inode_reserve));
  }
  return {};
}

Status check_download_room(const DiskRoom& room, std::uint64_t downloaded) {
  const std::uint64_t reserve = space_reserve(room.total_bytes);
  if (room.free_bytes >= reserve + kDownloadRoomCheckBytes) return {};
  return unexpected(fmt::format("{}the download stopped at {}, with {} free and {} of it kept in reserve", kNoRoom,
                                mib(downloaded), mib(room.free_bytes), mib(reserve)));
}
}  // namespace quillon::parts::deploy
