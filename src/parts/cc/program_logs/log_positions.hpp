#pragma once
// The log position store: per program, how far its log has been shipped, as one small
// JSON file "/opt/corvane/programs/log_positions/{program_id}.json":
//
//   {"last_position":{"<program_id>":{"timestamp":"<microseconds since the epoch>"}},"refresh_tailing":false}
//
// No lock guards the files; every save rewrites the whole file (last writer wins).
// Saves replace the file atomically (temporary file + rename in the same directory),
// so a concurrent reader sees the old or the new record, never a torn one.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "parts/program_id.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"
#include "util/time.hpp"

namespace quillon::parts::cc::program_logs {

inline constexpr std::string_view kLogPositionsDir = "/opt/corvane/programs/log_positions";

// One stored position: microseconds since the Unix epoch (UTC), as decimal text.
struct LogPositionData {
  std::string timestamp;
};

struct LogPositions {
  std::unordered_map<std::string, LogPositionData> last_position;
  // True while the program's channel is suspected lost: tailing must not advance the position.
  bool refresh_tailing = false;

  // The program's record; a program without a file gets an empty record, which is saved
  // (so loading creates the file). Fails on a refused id, an unreadable or corrupt file.
  static Expected<LogPositions> load(const std::string& program_id);
  // Writes the record as the program's file (directory 0750, file 0640).
  Status save(const std::string& program_id) const;
  // A copy of the program's stored timestamp, or nothing.
  std::optional<std::string> get_timestamp(const std::string& program_id) const;

  // The same as load / save, in another directory (tests).
  static Expected<LogPositions> load_in(const std::string& dir, const std::string& program_id);
  Status save_in(const std::string& dir, const std::string& program_id) const;

  // The file's text: compact JSON, keys "last_position" then "refresh_tailing".
  std::string to_json_text() const;
  // Both keys required (and "timestamp" in every entry); unknown keys ignored.
  static Expected<LogPositions> from_json_text(std::string_view text);
};

// Stores `log_timestamp` (RFC 3339) minus 60 seconds as the program's position and clears
// refresh_tailing. A timestamp that does not parse is logged at debug level and nothing is
// stored. Never fails.
Task<void> update_log_position(std::string program_id, std::string log_timestamp);
// The same, in another directory (tests).
void update_log_position_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp);

// A tailer's own spare file next to the program's positions file, for its per-line saves:
// the record is written into the spare and the two names are swapped, so the record it
// replaces becomes the next spare. A reader sees the old or the new record, as with a
// temporary file renamed over the target, but no file is created or deleted per line.
// The spare is named ".{program_id}.json.{16 hex digits}.spare" and removed with the object.
class SaveSpare {
 public:
  SaveSpare() = default;
  ~SaveSpare();
  SaveSpare(const SaveSpare&) = delete;
  SaveSpare& operator=(const SaveSpare&) = delete;

  // The spare's path; empty while there is none.
  const std::string& path() const { return path_; }

 private:
  friend struct SaveSpareAccess;
  std::string path_;
  bool unusable_ = false;  // the file system cannot swap names: plain saves from now on
};

// Removes the spares tailers of the program left behind (an agent that was killed).
void remove_stale_spares(const std::string& program_id);
void remove_stale_spares_in(const std::string& dir, const std::string& program_id);

// The tailer's per-line forms of the two steps above, which read the file once each and
// write it once: whether the program's `refresh_tailing` is raised (false when its file
// cannot be read; a missing file is created, as `load` does), and the update for a line
// whose time the caller has parsed already (`line_time`; nothing when it did not parse),
// saved through `spare` when one is given.
bool refresh_tailing(const std::string& program_id);
void update_log_position_at(const std::string& program_id, std::string_view log_timestamp,
                            const std::optional<util::Instant>& line_time, SaveSpare* spare = nullptr);
// The same, in another directory (tests).
bool refresh_tailing_in(const std::string& dir, const std::string& program_id);
void update_log_position_at_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp,
                               const std::optional<util::Instant>& line_time, SaveSpare* spare = nullptr);

// Program ids name files and directories: one plain path component that is none of the
// agent's own names in the programs folder (parts/program_id.hpp).
using parts::is_safe_program_id;

}  // namespace quillon::parts::cc::program_logs
