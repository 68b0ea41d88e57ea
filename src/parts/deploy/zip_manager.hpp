#pragma once
// ZipManager: downloads a program's code bundle (a flat ZIP archive) and unpacks it into a
// staging folder beside the program's bundle directory "/opt/corvane/programs/{program id}";
// the deployment swaps it into place once the image is ready too (StagedBundle).
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "parts/deploy/progress.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::deploy {

// Where bundles live; must exist before a deployment (nothing here creates it).
inline constexpr std::string_view kProgramsDir = "/opt/corvane/programs";

// `path` with "/" appended unless it is empty or already ends in "/" or "\".
std::string ensure_trailing_slash(std::string_view path);

// Afterwards `path` is an empty directory: an existing path (symbolic links followed for the
// check) is removed with everything below it, then the directory itself is created (0777
// before the umask; parents are not created).
Status recreate_directory(const std::string& path);

// The download of a bundle, while it runs, is a file in the programs folder whose name starts
// with this. A program id has no backslash, so no bundle directory can have such a name.
inline constexpr std::string_view kDownloadPrefix = ".bundle\\download-";
// A bundle being unpacked, or a previous bundle folder on its way out, is a folder in the
// programs folder whose name starts with this.
inline constexpr std::string_view kStagingPrefix = ".bundle\\staging-";

// Room kept free on the programs folder's file system whatever a bundle asks for: the
// positions files, the configuration and the engine's own files live there too, and a full
// disk stops them all. 1 % of the file system, at most 64 MiB: a few MiB is plenty for the
// positions files and the next log lines, and a small card must still take bundles. The
// free space is counted as the agent (root) sees it, ext4's root reserve included.
inline constexpr std::uint64_t kSpaceReservePercent = 1;
inline constexpr std::uint64_t kMaxSpaceReserveBytes = 64ull << 20;
// How often a download looks at the free space: every 2 MiB written. It stops while the
// reserve and one more such stretch are still free, so it never eats into the reserve.
inline constexpr std::uint64_t kDownloadRoomCheckBytes = 2ull << 20;

// What a file system can take, as statvfs gives it.
struct DiskRoom {
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;  // as root sees it (f_bfree)
  std::uint64_t block_size = 4096;
  std::uint64_t free_inodes = 0;  // 0 with total_inodes 0: the file system does not count them
  std::uint64_t total_inodes = 0;
};

// The bytes kept free on a file system of `total_bytes`.
std::uint64_t space_reserve(std::uint64_t total_bytes);

// Fails, with a readable text, when `file_count` files of `bytes_rounded` bytes in all (each size
// rounded up to the block size already) do not fit into `room` while leaving the reserve free.
// The archive is on the disk already (in `room`), and the previous bundle stays until the new
// one runs: both are counted as there.
Status check_room(const DiskRoom& room, std::uint64_t bytes_rounded, std::uint64_t file_count);
// Fails when a download that has written `downloaded` bytes is to stop: less than the
// reserve and one check's stretch (kDownloadRoomCheckBytes) is free.
Status check_download_room(const DiskRoom& room, std::uint64_t downloaded);
// Whether a failure of download_and_extract_zip is a bundle refused for want of room (its
// text then holds the figures).
bool is_room_refusal(const std::string& error);

// The previous folder of a program while a file system without the exchange of two names
// swaps a new bundle in: "{programs dir}/.bundle\previous-{program id}".
inline constexpr std::string_view kPreviousPrefix = ".bundle\\previous-";

// Removes what earlier runs left in the programs folder: downloads and staging folders whose
// owner is gone (each holds a lock while in use, so a live deployment's are kept). A
// program folder that is missing while its previous folder is there (a kill between the
// two renames of a swap) is put back first. Logs each step at info level. Run once at
// start-up; blocking.
void sweep_bundle_leftovers(const std::string& programs_dir = std::string(kProgramsDir));

// A bundle unpacked into a staging folder beside the program's bundle folder. Nothing is
// in place until swap_in; whatever the staging name holds when this is dropped (the new
// bundle, or the previous folder after a swap) is removed.
class StagedBundle {
 public:
  StagedBundle(std::string staging_path, std::string bundle_path, int lock_fd, std::string previous_path = {})
      : staging_(std::move(staging_path)),
        target_(std::move(bundle_path)),
        previous_(std::move(previous_path)),
        lock_fd_(lock_fd) {}
  StagedBundle(StagedBundle&& other) noexcept;
  StagedBundle& operator=(StagedBundle&&) = delete;
  StagedBundle(const StagedBundle&) = delete;
  StagedBundle& operator=(const StagedBundle&) = delete;
  ~StagedBundle();

  const std::string& staging_path() const { return staging_; }
  const std::string& bundle_path() const { return target_; }

  // Puts the staging folder in place of the bundle folder in one step (an exchange of the
  // two names, or a plain rename when there was no bundle folder), so that after a power
  // cut the bundle folder is the old one or the new one, never a mix nor missing: the
  // unpacked files were flushed to storage one by one as they were written. Afterwards the
  // staging name holds the previous folder, removed by discard. Only renames: this runs
  // while the program has no container. Blocking.
  Status swap_in();
  // After a swap, flushes the new names to storage; then removes what the staging name
  // holds. Idempotent. Blocking.
  void discard();

 private:
  std::string staging_;
  std::string target_;
  std::string previous_;  // where the previous folder goes without the exchange
  int lock_fd_ = -1;
  bool swapped_ = false;  // the new names are still to be flushed
};

class ZipManager {
 public:
  // `programs_dir` and `stall_limit` other than the defaults are for tests.
  explicit ZipManager(std::string programs_dir = std::string(kProgramsDir),
                      std::chrono::milliseconds stall_limit = std::chrono::seconds(60))
      : programs_dir_(std::move(programs_dir)), stall_limit_(stall_limit) {}

  // Streams `bundle_url` into a temporary file in the programs folder (the answer's status
  // is not looked at; redirects are followed, never from https to http; a download that
  // makes no progress for the stall limit fails), checks that the archive's unpacked size
  // fits in the free space less the reserve, and writes each archive entry into a new
  // staging folder beside the bundle directory, in central-directory order, streamed entry
  // by entry. The program's bundle directory is not touched. The temporary file is removed
  // afterwards, whatever the outcome, and so is the staging folder on a failure. A program
  // id that is not one plain path component is refused before anything is downloaded.
  // Failures carry a readable text and are not logged here.
  // While the download or the extraction moves, `progress` is touched (every piece, every
  // 64 KiB written); once it is cancelled they stop at their next check (every piece, every
  // 64 KiB and every entry). The download stops when the free space falls to the reserve
  // (check_download_room, every kDownloadRoomCheckBytes).
  Task<Expected<StagedBundle>> download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                        std::shared_ptr<StepProgress> progress = nullptr) const;

  // The bundle directory of a program: "{programs dir}/{program id}".
  std::string bundle_directory(const std::string& program_id) const;

  struct ExtractOptions {
    // First add up the entries' unpacked sizes (as the archive records them) and fail
    // before writing anything when they do not fit in the free space of the folder's file
    // system less the reserve; an archive that unpacks to more than it recorded then fails
    // once it passes that size.
    bool check_space = false;
    // The folder named in the "Extracting file" lines, when not the one written to (a
    // staging folder stands for the bundle directory it will become).
    std::string shown_dir;
    // Each file's write-out started as it is closed, and every file flushed to storage
    // (fsync, one by one) once all are written: a staged bundle is whole on storage before
    // anything is swapped, without a flush of the whole file system.
    bool sync_files = false;
    // Touched as data is written; a cancelled one stops the extraction at its next check.
    StepProgress* progress = nullptr;
  };
  // Writes every entry of the archive file into `dir` (which exists), in central-directory
  // order: files only, created 0666 before the umask, each streamed from the archive to its
  // file. Blocking; the time taken grows linearly with the number of entries, whatever the
  // order of the central directory.
  static Status extract_zip_file(const std::string& archive_path, const std::string& dir,
                                 const ExtractOptions& options);
  static Status extract_zip_file(const std::string& archive_path, const std::string& dir) {
    return extract_zip_file(archive_path, dir, ExtractOptions{});
  }

 private:
  // A new, empty staging folder for the program's bundle, locked while it is in use.
  Expected<StagedBundle> create_staging(const std::string& program_id) const;

  std::string programs_dir_;
  std::chrono::milliseconds stall_limit_;
};

}  // namespace quillon::parts::deploy
