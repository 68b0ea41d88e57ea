#pragma once
// The log position store: per program, how far its log has been shipped, as one small
// JSON file "/opt/corvane/programs/log_positions/{program_id}.json":
//
//   {"last_position":{"<program_id>":{"timestamp":"<microseconds since the epoch>"}},"refresh_tailing":false}
//
// Every change the agent makes to a program's record (the tailer, the channel tasks, the
// start-program handler) is one load-change-save under that program's own lock, so no
// writer's change is lost to another's, and the file is rewritten only when the record
// changes. Saves replace the file atomically (temporary file + rename in the same
// directory), so a reader sees the old or the new record, never a torn one.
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
  bool operator==(const LogPositionData&) const = default;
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

// The serialised writers. Each loads the program's record (empty positions when it cannot
// be read), changes it and saves it only when it changed (or could not be read), all under
// the program's lock; a failed save is logged at debug level.
//
// `hold_log_position`: a program's channel was lost (removed, missing when a batch was due,
// or a write failed): raises `refresh_tailing`, so the position stops where it is, and with a
// timestamp that parses (RFC 3339) moves the position back to at most that time minus 60 s.
// It also forgets what was delivered in this process (`delivered_mark`), so the next stream
// offers everything after the stored position again.
void hold_log_position(const std::string& program_id, std::string_view rewind_timestamp = {});
// The cloud answered on the program's channel: clears `refresh_tailing`.
void release_log_position(const std::string& program_id);
// A batch whose newest line is `newest` was written to the program's channel: unless
// `refresh_tailing` is raised, the position moves forward (never back) to that time minus
// 60 s and the delivered mark to `newest`. True when the position was free to move.
bool advance_log_position(const std::string& program_id, const util::Instant& newest);
// The newest line delivered by this process since the program's channel was last lost
// (nothing after a hold, or before any delivery): a new stream need not offer it again.
std::optional<util::Instant> delivered_mark(const std::string& program_id);
// Stores `micros` as the position (the start-program handler: "from now on").
void store_log_position(const std::string& program_id, std::int64_t micros);
// The same, in another directory (tests).
void hold_log_position_in(const std::string& dir, const std::string& program_id, std::string_view rewind_timestamp);
void release_log_position_in(const std::string& dir, const std::string& program_id);
bool advance_log_position_in(const std::string& dir, const std::string& program_id, const util::Instant& newest);
std::optional<util::Instant> delivered_mark_in(const std::string& dir, const std::string& program_id);

// Program ids name files and directories: one plain path component that is none of the
// agent's own names in the programs folder (parts/program_id.hpp).
using parts::is_safe_program_id;

}  // namespace quillon::parts::cc::program_logs
