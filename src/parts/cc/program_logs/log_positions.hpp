#pragma once
// The log position store: per program, how far its log has been shipped, as one small
// JSON file "/opt/corvane/programs/log_positions/{program_id}.json":
//
//   {"last_position":{"<program_id>":{"timestamp":"<microseconds since the epoch>"}},"refresh_tailing":false}
//
// Every change the agent makes to a program's record (the tailer, the channel tasks, the
// start-program handler) is one load-change-save under that program's own lock, so no
// writer's change is lost to another's, and the file is rewritten only when the record
// changes (a position that only moves forward in rounds of a budget for the whole folder,
// kPositionSaveSpacing). The record last read or written is kept with the file's identity
// (inode, size, times: one stat), so a change that writes nothing reads nothing. Saves
// replace the file atomically (temporary file + rename in the same
// directory), so a reader sees the old or the new record, never a torn one.
#include <chrono>
#include <cstdint>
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

// The serialised writers. Each loads the program's record, changes it and saves it only
// when it changed, all under the program's lock; a failed save is logged at debug level. A
// file that exists but cannot be read is left as it is (only the start-program handler and
// update_log_position, which set a whole new position, replace it).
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
// 60 s and the delivered mark to `newest`. True when the position was free to move. The
// file is rewritten for this only in a round of the folder's budget (kPositionSaveSpacing;
// the position waits in memory meanwhile); a hold, a release that clears the flag, a flush and
// the start-program handler write at once, the waiting position with them.
bool advance_log_position(const std::string& program_id, const util::Instant& newest);
// The newest line delivered by this process since the program's channel was last lost
// (nothing after a hold, or before any delivery): a new stream need not offer it again.
std::optional<util::Instant> delivered_mark(const std::string& program_id);
// Stores `micros` as the position (the start-program handler: "from now on"), at once, in
// place of a file that could not be read, too.
void store_log_position(const std::string& program_id, std::int64_t micros);
// The same, in another directory (tests).
void hold_log_position_in(const std::string& dir, const std::string& program_id, std::string_view rewind_timestamp);
void release_log_position_in(const std::string& dir, const std::string& program_id);
bool advance_log_position_in(const std::string& dir, const std::string& program_id, const util::Instant& newest,
                             std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::optional<util::Instant> delivered_mark_in(const std::string& dir, const std::string& program_id);

// The budget for saves of positions that only move forward, over all programs of the
// positions folder, in rounds: a round opens kPositionSaveSpacing times the number of
// programs whose positions wait after the last one, and every position that waited when it
// opened is saved in it; none of a program sooner than this after its last write. One busy
// program thus saves every 6 s; with N programs waiting each saves about every N x 6 s (40
// programs: about 240 s), and the folder about once per 6 s on average. A round's saves fall
// within milliseconds of each other, so the file system writes them out in one journal
// commit: on ext4 a lone save costs the device its 4 KiB block and a commit of the inode,
// directory and bitmap blocks, each further save in the same commit little more than its
// block (figures: bench/README.md). A backlog caught up (log time running ahead of the clock) saves out of
// turn once its waiting position lies the program's interval of log time past the file's and
// a spacing more than the clock moved since the file's position was handed over.
// The price: an agent killed (or a power cut) re-sends at most the 60 s step back plus the
// program's interval then (N x 6 s with N programs waiting; a spacing more while a backlog
// is caught up).
inline constexpr std::chrono::seconds kPositionSaveSpacing{6};
// A stored position later than the clock (a clock set back) resumes from this long before now.
inline constexpr std::int64_t kFuturePositionStepBack = 60;  // seconds

// Writes the position advanced in memory now, if there is one (log shipping stops, a stream
// is reopened). `flush_due_log_position` does so only in a round of the folder's budget;
// `log_position_save_due` tells when that comes (nothing when no position waits; it moves
// when other programs start or stop waiting).
void flush_log_position(const std::string& program_id);
void flush_due_log_position(const std::string& program_id);
std::optional<std::chrono::steady_clock::time_point> log_position_save_due(const std::string& program_id);
// The position a stream about to open resumes from: nothing for a missing file (which is
// created, as `load` does) or a record without one, and an error (the text of the failure)
// when the file exists but cannot be read (a descriptor limit, an I/O error, a directory
// in its place, empty, oversized, corrupt): log shipping of the program then waits, since
// shipping from the start would send the whole log again. A position later than `now` is
// moved back to now minus kFuturePositionStepBack (stored, with a warning line), and a
// delivered mark later than `now` is forgotten.
Expected<std::optional<std::string>> stored_log_position(const std::string& program_id);
// Whether the program's file being (un)readable is news to this process: true when it
// differs from what was last noted, so a tailer logs once per episode, also across restarts
// of log shipping.
bool unreadable_positions_changed(const std::string& program_id, bool unreadable);
// The same, in another directory, with the clocks given (tests).
void flush_log_position_in(const std::string& dir, const std::string& program_id);
void flush_due_log_position_in(const std::string& dir, const std::string& program_id,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
std::optional<std::chrono::steady_clock::time_point> log_position_save_due_in(const std::string& dir,
                                                                              const std::string& program_id);
Expected<std::optional<std::string>> stored_log_position_in(const std::string& dir, const std::string& program_id,
                                                            util::Instant now = util::Instant::now());
void store_log_position_in(const std::string& dir, const std::string& program_id, std::int64_t micros);

// Program ids name files and directories: one plain path component that is none of the
// agent's own names in the programs folder (parts/program_id.hpp).
using parts::is_safe_program_id;

}  // namespace quillon::parts::cc::program_logs
