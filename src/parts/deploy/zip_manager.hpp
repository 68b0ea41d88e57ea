#pragma once
// ZipManager: downloads a program's code bundle (a flat ZIP archive) and unpacks it into
// the program's bundle directory "/opt/corvane/programs/{program id}", replacing it.
#include <chrono>
#include <string>
#include <string_view>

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

class ZipManager {
 public:
  // `programs_dir` and `stall_limit` other than the defaults are for tests.
  explicit ZipManager(std::string programs_dir = std::string(kProgramsDir),
                      std::chrono::milliseconds stall_limit = std::chrono::seconds(60))
      : programs_dir_(std::move(programs_dir)), stall_limit_(stall_limit) {}

  // Streams `bundle_url` into a temporary file in the programs folder (the answer's status
  // is not looked at; redirects are followed, never from https to http; a download that
  // makes no progress for the stall limit fails), recreates the program's bundle directory
  // and writes each archive entry into it, in central-directory order, streamed entry by
  // entry. The temporary file is removed afterwards, whatever the outcome. A program id that
  // is not one plain path component is refused before anything is downloaded or removed.
  // Failures carry a readable text and are not logged here.
  Task<Status> download_and_extract_zip(std::string bundle_url, std::string program_id) const;

  // The bundle directory of a program: "{programs dir}/{program id}".
  std::string bundle_directory(const std::string& program_id) const;

  // Writes every entry of the archive file into `dir` (which exists), in central-directory
  // order: files only, created 0666 before the umask, each streamed from the archive to its
  // file. Blocking; the time taken grows linearly with the number of entries, whatever the
  // order of the central directory.
  static Status extract_zip_file(const std::string& archive_path, const std::string& dir);

 private:
  std::string programs_dir_;
  std::chrono::milliseconds stall_limit_;
};

}  // namespace quillon::parts::deploy
