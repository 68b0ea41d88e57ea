#pragma once
// ZipManager: downloads a program's code bundle (a flat ZIP archive) and unpacks it into
// the program's bundle directory "/opt/corvane/programs/{program id}", replacing it.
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

class ZipManager {
 public:
  // `programs_dir` other than the default is for tests.
  explicit ZipManager(std::string programs_dir = std::string(kProgramsDir)) : programs_dir_(std::move(programs_dir)) {}

  // Downloads `bundle_url` whole into memory (the answer's status is not looked at),
  // recreates the program's bundle directory and writes each archive entry into it, in
  // archive order, streamed entry by entry. A program id that is not one plain path
  // component is refused before anything is downloaded or removed. Failures carry a
  // readable text and are not logged here.
  Task<Status> download_and_extract_zip(std::string bundle_url, std::string program_id) const;

  // The bundle directory of a program: "{programs dir}/{program id}".
  std::string bundle_directory(const std::string& program_id) const;

  // Writes every entry of the in-memory archive into `dir` (which exists): files only,
  // created 0666 before the umask, each streamed from the archive to its file.
  static Status extract_zip(std::string_view archive, const std::string& dir);

 private:
  std::string programs_dir_;
};

}  // namespace quillon::parts::deploy
