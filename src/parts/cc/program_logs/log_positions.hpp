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

// Removes the temporary files the program's saves left behind (an agent killed, or a
// power cut, half-way through a save): those not changed for a minute, since another
// writer's save may be under way.
void remove_save_leftovers(const std::string& program_id);
void remove_save_leftovers_in(const std::string& dir, const std::string& program_id);

// The tailer's per-line forms of the two steps above, which read the file once each and
// write it once: whether the program's `refresh_tailing` is raised (false when its file
// cannot be read; a missing file is created, as `load` does), and the update for a line
// whose time the caller has parsed already (`line_time`; nothing when it did not parse).
bool refresh_tailing(const std::string& program_id);
void update_log_position_at(const std::string& program_id, std::string_view log_timestamp,
                            const std::optional<util::Instant>& line_time);
// The same, in another directory (tests).
bool refresh_tailing_in(const std::string& dir, const std::string& program_id);
void update_log_position_at_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp,
                               const std::optional<util::Instant>& line_time);

// Program ids name files and directories: one plain path component that is none of the
// agent's own names in the programs folder (parts/program_id.hpp).
using parts::is_safe_program_id;

}  // namespace quillon::parts::cc::program_logs
