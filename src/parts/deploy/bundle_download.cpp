// The download of a bundle into a file beside the bundle folders, then its extraction into
// a staging folder.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/bundle_files.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "runtime/blocking.hpp"
#include "util/errno_text.hpp"

namespace quillon::parts::deploy {
namespace {
using detail::kCancelled;
using detail::kTarget;
using detail::sync_parent;
using detail::write_all;
using util::errno_text;

Status check_download(const std::string& dir, std::uint64_t downloaded) {
  auto room = detail::room_of(dir);
  if (!room) return unexpected(room.error());
  return check_download_room(*room, downloaded);
}

// The file holding a download while it runs; removed when this ends.
class DownloadFile {
 public:
  static Expected<std::unique_ptr<DownloadFile>> create(const std::string& programs_dir) {
    std::string path = ensure_trailing_slash(programs_dir) + std::string(kDownloadPrefix) + "XXXXXX";
    int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) return unexpected(fmt::format("{}: {}", path, errno_text(errno)));
    (void)::flock(fd, LOCK_EX | LOCK_NB);  // in use: the start-up sweep of another agent keeps it
    return std::unique_ptr<DownloadFile>(new DownloadFile(std::move(path), fd));
  }
  ~DownloadFile() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  DownloadFile(const DownloadFile&) = delete;
  DownloadFile& operator=(const DownloadFile&) = delete;
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  DownloadFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_;
};

// What a download has written, and where it looks at the free space next.
struct DownloadState {
  std::string dir;
  std::string path;
  int fd = -1;
  std::uint64_t written = 0;
  std::uint64_t next_check = 0;
  std::shared_ptr<StepProgress> progress;
};

// Appends one received piece to the download file, beside the runtime's workers; looks at
// the free space before the first piece and after every kDownloadRoomCheckBytes.
Task<Status> write_piece(std::shared_ptr<DownloadState> state, std::string_view piece) {
  co_return co_await runtime::run_blocking([&state, piece]() -> Status {
    if (state->progress && state->progress->cancelled()) return unexpected(std::string(kCancelled));
    if (state->written >= state->next_check) {
      if (auto room = check_download(state->dir, state->written); !room) return room;
      state->next_check = state->written + kDownloadRoomCheckBytes;
    }
    if (auto st = write_all(state->fd, piece, state->path); !st) return st;
    state->written += piece.size();
    if (state->progress) state->progress->touch();
    return {};
  });
}
}  // namespace

Task<Expected<StagedBundle>> ZipManager::download_and_extract_zip(std::string bundle_url, std::string program_id,
                                                                  std::shared_ptr<StepProgress> progress) const {
  log::info(kTarget, "About to process bundle file for program {}", program_id);
  // The id names a directory that is removed and refilled: one plain component only.
  if (!cc::program_logs::is_safe_program_id(program_id))
    co_return unexpected(fmt::format("program id \"{}\" is not a plain directory name", program_id));

  // The bundle is streamed to a file beside the bundle directories, never held in memory.
  auto download = DownloadFile::create(programs_dir_);
  if (!download) co_return unexpected(fmt::format("bundle download failed: {}", download.error()));
  auto state = std::make_shared<DownloadState>();
  state->dir = programs_dir_;
  state->path = (*download)->path();
  state->fd = (*download)->fd();
  state->progress = progress;
  const std::string download_path = state->path;
  net::BodySink sink = [state](std::string_view piece) { return write_piece(state, piece); };
  net::DownloadOptions options;
  options.stall_limit = stall_limit_;
  auto response = co_await net::http_download(std::move(bundle_url), std::move(sink), options);
  if (!response) {
    // A refusal for want of room keeps its own text, with the figures.
    if (is_room_refusal(response.error().message)) co_return unexpected(response.error().message);
    co_return unexpected(fmt::format("bundle download failed: {}", response.error().message));
  }
  log::info(kTarget, "Bundle downloaded successfully");

  log::info(kTarget, "Preparing bundle directory");
  // The bundle directory itself is left alone until the deployment swaps the staging folder in.
  auto staged = co_await runtime::run_blocking([this, &program_id] { return create_staging(program_id); });
  if (!staged) co_return unexpected(std::move(staged).error());
  const std::string dir = staged->staging_path();
  ExtractOptions extract_options;
  extract_options.check_space = true;
  extract_options.shown_dir = staged->bundle_path();
  extract_options.sync_files = true;
  extract_options.progress = progress.get();
  if (auto st = co_await runtime::run_blocking(
          [&dir, &download_path, &extract_options] { return extract_zip_file(download_path, dir, extract_options); });
      !st) {
    co_await runtime::run_blocking([&staged] { staged->discard(); });
    co_return unexpected(std::move(st).error());
  }
  // The names of the unpacked files reach storage too, before anything is swapped.
  co_await runtime::run_blocking([&staged] { sync_parent(staged->staging_path() + "/."); });
  log::info(kTarget, "File extraction complete");
  co_return std::move(*staged);
}

}  // namespace quillon::parts::deploy
