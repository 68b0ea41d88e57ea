#include "parts/cc/program_logs/log_positions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "util/errno_text.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace quillon::parts::cc::program_logs {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc::program_logs";

Expected<std::string> file_path(const std::string& dir, const std::string& program_id) {
  if (!is_safe_program_id(program_id))
    return unexpected(fmt::format("program id \"{}\" is not a single file-name component", program_id));
  std::string path;
  path.reserve(dir.size() + program_id.size() + 6);
  path.append(dir).append("/").append(program_id).append(".json");
  return path;
}

using util::errno_text;

// The directory exists afterwards: created (with its parents) when its metadata cannot be
// read, then given 0750.
Status ensure_directory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Parents first, each 0777 before the umask.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
      return unexpected(fmt::format("{}: {}", part, errno_text(errno)));
  }
  if (::chmod(dir.c_str(), 0750) != 0) return unexpected(fmt::format("{}: {}", dir, errno_text(errno)));
  return {};
}

// Writes the text as the program's file: one temporary file renamed over the old one, so
// that a power cut leaves the old record or the new one (util::Durability::RenameOnly),
// without waiting for the storage. The directory is looked at only when the write fails,
// so the usual save costs no extra system call.
//
// A file made where there was none is flushed before its rename (`created`): a rename onto a
// new name is not preceded by a write-out of the data, so a power cut could leave the name
// on an empty file, which cannot be read and would hold the program's log shipping. That
// happens once per program.
Status write_positions_file(const std::string& dir, const std::string& path, std::string_view text,
                            bool created = false) {
  const auto durability = created ? util::Durability::Synced : util::Durability::RenameOnly;
  auto write = [&] { return util::write_file_atomic(path, text, 0666, mode_t{0640}, durability); };
  auto written = write();
  if (written) return written;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return written;
  if (auto d = ensure_directory(dir); !d) return d;
  return write();
}

// A program id this agent writes into its files byte for byte: printable ASCII without
// the two characters JSON escapes.
bool is_plain_id(std::string_view id) {
  for (unsigned char c : id)
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
  return true;
}

bool is_plain_timestamp(std::string_view t) {
  for (char c : t)
    if ((c < '0' || c > '9') && c != '-' && c != '+') return false;
  return true;
}

bool consume(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

// The record in the exact form this agent writes for one program (no entry, or one entry
// under the program's own id), read without a JSON parser; nothing for any other text,
// which then goes through the full parser.
struct PlainRecord {
  std::optional<std::string_view> timestamp;
  bool refresh_tailing = false;
};
std::optional<PlainRecord> read_plain_record(std::string_view text, std::string_view id) {
  PlainRecord out;
  if (!is_plain_id(id) || !consume(text, R"({"last_position":{)")) return std::nullopt;
  if (!consume(text, "}")) {
    if (!consume(text, "\"") || !consume(text, id) || !consume(text, R"(":{"timestamp":")")) return std::nullopt;
    auto end = text.find('"');
    if (end == std::string_view::npos || !is_plain_timestamp(text.substr(0, end))) return std::nullopt;
    out.timestamp = text.substr(0, end);
    text.remove_prefix(end);
    if (!consume(text, R"("}})")) return std::nullopt;
  }
  if (text == R"(,"refresh_tailing":false})") return out;
  if (text == R"(,"refresh_tailing":true})") {
    out.refresh_tailing = true;
    return out;
  }
  return std::nullopt;
}

enum class FileRead { Read, Missing, Failed };

// The largest positions file read. A record holds one program's entry (an ID of at most
// 255 bytes and a timestamp) and the flag, under 400 bytes; files of older agents may
// hold a few more entries. 64 KiB is far above that.
constexpr std::size_t kMaxPositionsBytes = 64 * 1024;

// One open, read and close. `out` receives the content (its capacity is reused). A
// symbolic link, anything but a regular file (O_NONBLOCK: a FIFO in its place does not
// stall the thread) and a file over kMaxPositionsBytes are refused. `opened` receives the
// metadata of the file read, when given.
FileRead read_whole(const std::string& path, std::string& out, std::string& error, struct stat* opened = nullptr) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead::Missing;
    error = fmt::format("{}: {}", path, errno_text(errno));
    return FileRead::Failed;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > kMaxPositionsBytes) {
    error = fmt::format("{}: {}", path, S_ISREG(st.st_mode) ? "too large" : "not a regular file");
    ::close(fd);
    return FileRead::Failed;
  }
  if (opened) *opened = st;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      if (out.size() + static_cast<std::size_t>(n) > kMaxPositionsBytes) {
        error = fmt::format("{}: too large", path);
        ::close(fd);
        return FileRead::Failed;
      }
      out.append(chunk, static_cast<std::size_t>(n));
      // A regular file reads short only at its end: no second call just to see zero.
      if (static_cast<std::size_t>(n) < sizeof chunk) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fmt::format("{}: {}", path, errno_text(errno));
      ::close(fd);
      return FileRead::Failed;
    }
    break;
  }
  ::close(fd);
  return FileRead::Read;
}

// Names of the temporary files a save leaves behind when the agent is killed or the power
// fails half-way: ".{program_id}.json.{16 hex digits}.tmp" (util::write_file_atomic), and
// ".{program_id}.json.{16 hex digits}.spare" (older agents).
constexpr time_t kLeftoverAge = 60;  // seconds

bool is_save_leftover_of(std::string_view name, std::string_view program_id) {
  if (!consume(name, ".") || !consume(name, program_id) || !consume(name, ".json.")) return false;
  std::string_view suffix = name.size() > 16 ? name.substr(16) : std::string_view{};
  if (suffix != ".tmp" && suffix != ".spare") return false;
  for (char c : name.substr(0, 16))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}
}  // namespace

void remove_save_leftovers_in(const std::string& dir, const std::string& program_id) {
  if (!is_safe_program_id(program_id)) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  const auto now = ::time(nullptr);
  while (dirent* e = ::readdir(d)) {
    if (!is_save_leftover_of(e->d_name, program_id)) continue;
    // A save of another writer may be under way: only files a minute old are left over.
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && now - st.st_mtime >= kLeftoverAge)
      ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

void remove_save_leftovers(const std::string& program_id) {
  remove_save_leftovers_in(std::string(kLogPositionsDir), program_id);
}

namespace {
// Step back 60 seconds from the line's time, in microseconds since the epoch.
std::optional<std::int64_t> position_of(const util::Instant& line_time) {
  util::Instant earlier = line_time;
  earlier.seconds -= 60;
  return earlier.unix_micros();
}
}  // namespace

std::string LogPositions::to_json_text() const {
  nlohmann::ordered_json positions = nlohmann::ordered_json::object();
  for (const auto& [id, data] : last_position) {
    nlohmann::ordered_json entry;
    entry["timestamp"] = data.timestamp;
    positions[id] = std::move(entry);
  }
  nlohmann::ordered_json root;
  root["last_position"] = std::move(positions);
  root["refresh_tailing"] = refresh_tailing;
  return util::to_json_text(root);
}

Expected<LogPositions> LogPositions::from_json_text(std::string_view text) {
  auto j = util::parse_json(text);
  if (!j) return unexpected(j.error());
  auto positions = util::require_object(*j, "last_position");
  if (!positions) return unexpected(positions.error());
  auto refresh = util::require_bool(*j, "refresh_tailing");
  if (!refresh) return unexpected(refresh.error());
  LogPositions out;
  out.refresh_tailing = *refresh;
  for (const auto& [id, entry] : (*positions)->items()) {
    auto ts = util::require_string(entry, "timestamp");
    if (!ts) return unexpected(ts.error());
    out.last_position[id] = LogPositionData{std::move(*ts)};
  }
  return out;
}

Expected<LogPositions> LogPositions::load(const std::string& program_id) {
  return load_in(std::string(kLogPositionsDir), program_id);
}

Status LogPositions::save(const std::string& program_id) const {
  return save_in(std::string(kLogPositionsDir), program_id);
}

Expected<LogPositions> LogPositions::load_in(const std::string& dir, const std::string& program_id) {
  auto path = file_path(dir, program_id);
  if (!path) return unexpected(path.error());
  std::string text, error;
  switch (read_whole(*path, text, error)) {
    case FileRead::Missing: {
      LogPositions fresh;
      if (auto saved = write_positions_file(dir, *path, fresh.to_json_text(), true); !saved)
        return unexpected(saved.error());
      return fresh;
    }
    case FileRead::Failed:
      return unexpected(std::move(error));
    case FileRead::Read:
      break;
  }
  if (auto plain = read_plain_record(text, program_id)) {
    LogPositions out;
    out.refresh_tailing = plain->refresh_tailing;
    if (plain->timestamp) out.last_position[program_id] = LogPositionData{std::string(*plain->timestamp)};
    return out;
  }
  return from_json_text(text);
}

Status LogPositions::save_in(const std::string& dir, const std::string& program_id) const {
  auto path = file_path(dir, program_id);
  if (!path) return unexpected(path.error());
  // Temporary file + rename: a reader never sees a half-written record.
  return write_positions_file(dir, *path, to_json_text());
}

std::optional<std::string> LogPositions::get_timestamp(const std::string& program_id) const {
  auto it = last_position.find(program_id);
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

namespace {
using SteadyClock = std::chrono::steady_clock;

std::string decimal(std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  return std::string(digits, end);
}

// A stored position as a number: a signed 64-bit decimal integer (an optional sign, then
// digits only).
std::optional<std::int64_t> parse_decimal_micros(std::string_view t) {
  if (t.starts_with('+')) {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc{} || end != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> stored_micros(const LogPositions& p, const std::string& program_id) {
  auto it = p.last_position.find(program_id);
  if (it == p.last_position.end()) return std::nullopt;
  return parse_decimal_micros(it->second.timestamp);
}

// Metadata that tells one version of a positions file from another: a save renames a new
// file (a new inode) over the old one, and a write in place changes its times or its size.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};

  static FileIdentity of(const struct stat& st) {
    return FileIdentity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  }
  bool operator==(const FileIdentity& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

// The budget of the positions folder for saves of positions that only move forward, in
// rounds: a round opens kPositionSaveSpacing times the number of waiting programs after the
// last, and every program whose position waited when it opened saves in it (in the same few
// milliseconds, so the file system writes them out in one journal commit); those that began
// waiting later wait for the next. On average the folder saves once per spacing. Holds the
// programs whose positions wait, with the time each began waiting.
struct Store {
  std::mutex lock;                                         // held only for these fields, never across a file operation
  std::optional<SteadyClock::time_point> round_at;         // when the last round opened
  std::map<std::string, SteadyClock::time_point> waiting;  // path -> waiting since
};

std::shared_ptr<Store> store_for(const std::string& dir) {
  static std::mutex* registry_lock = new std::mutex;
  static auto* registry = new std::unordered_map<std::string, std::shared_ptr<Store>>;
  std::lock_guard guard(*registry_lock);
  auto& store = (*registry)[dir];
  if (!store) store = std::make_shared<Store>();
  return store;
}

// What the program's file holds, read under its lock.
struct FileState {
  FileRead read = FileRead::Failed;
  LogPositions record;  // when Read (or empty positions when Missing)
  std::string error;    // when unreadable
};

// One lock per positions file, what this process delivered to the program's channel since it
// was last lost, the position advanced but not yet written (saves are spaced out by the
// folder's budget), and the record last read or written with the file's identity then (this
// process is the file's only writer, so while the identity holds the file need not be read
// again). Entries are never dropped: there is one per program seen.
struct ProgramEntry {
  std::mutex lock;
  std::string path;
  std::shared_ptr<Store> store;
  std::optional<util::Instant> delivered;
  std::optional<std::int64_t> pending;                   // microseconds, newer than the file's
  std::optional<SteadyClock::time_point> waiting_since;  // when `pending` was set, as listed in the store
  std::optional<SteadyClock::time_point> last_write;     // this process's last write (or try) of the file
  // When the position now waiting, and the one on file, were handed over (a line's time and
  // the clock then: the log time a backlog runs ahead of the clock).
  SteadyClock::time_point pending_at{};
  std::optional<SteadyClock::time_point> file_at;
  std::optional<std::pair<FileIdentity, LogPositions>> known;  // the file's record, as last read or written
  bool unreadable = false;                                     // the tailers were last told the file cannot be read
};

std::shared_ptr<ProgramEntry> entry_for(const std::string& dir, const std::string& path) {
  static std::mutex* registry_lock = new std::mutex;
  static auto* registry = new std::unordered_map<std::string, std::shared_ptr<ProgramEntry>>;
  std::lock_guard guard(*registry_lock);
  auto& entry = (*registry)[path];
  if (!entry) {
    entry = std::make_shared<ProgramEntry>();
    entry->path = path;
    entry->store = store_for(dir);
  }
  return entry;
}

// Lists or unlists the program in its folder's waiting programs as its `pending` says.
// Called under the program's lock after every change of `pending`.
void sync_waiting(ProgramEntry& entry, SteadyClock::time_point now) {
  if (entry.pending.has_value() == entry.waiting_since.has_value()) return;
  std::lock_guard guard(entry.store->lock);
  if (entry.pending) {
    entry.waiting_since = now;
    entry.store->waiting[entry.path] = now;
  } else {
    entry.waiting_since.reset();
    entry.store->waiting.erase(entry.path);
  }
}

// Where the program stands in its folder's budget: how many programs wait (itself counted),
// and when its forward-only save is due: kPositionSaveSpacing after its own last write, and
// in the open round when it waited before that opened, or else when the next round opens
// (`opens`: saving then opens it).
struct Turn {
  std::size_t waiting = 1;
  SteadyClock::time_point due{};
  bool opens = false;
};
Turn turn_of(const ProgramEntry& entry, SteadyClock::time_point since) {
  Turn out;
  std::lock_guard guard(entry.store->lock);
  const auto& waiting = entry.store->waiting;
  out.waiting = waiting.size() + (waiting.contains(entry.path) ? 0 : 1);
  const auto& round_at = entry.store->round_at;
  if (round_at && since <= *round_at) {
    out.due = *round_at;
  } else {
    out.opens = true;
    out.due = round_at ? *round_at + kPositionSaveSpacing * static_cast<int>(out.waiting) : since;
  }
  if (entry.last_write) out.due = std::max(out.due, *entry.last_write + kPositionSaveSpacing);
  return out;
}

FileState read_state(const std::string& path, const std::string& program_id, struct stat* opened = nullptr) {
  FileState out;
  std::string text;
  out.read = read_whole(path, text, out.error, opened);
  if (out.read != FileRead::Read) return out;
  if (auto plain = read_plain_record(text, program_id)) {
    out.record.refresh_tailing = plain->refresh_tailing;
    if (plain->timestamp) out.record.last_position[program_id] = LogPositionData{std::string(*plain->timestamp)};
  } else if (auto parsed = LogPositions::from_json_text(text)) {
    out.record = std::move(*parsed);
  } else {
    out.read = FileRead::Failed;  // empty, torn or not a record
    out.error = fmt::format("{}: {}", path, parsed.error());
  }
  return out;
}

// The file's record: the one last read or written while the file's identity (one stat) is
// unchanged, read otherwise. Under the program's lock.
FileState current_state(ProgramEntry& entry, const std::string& program_id) {
  struct stat st {};
  if (entry.known && ::stat(entry.path.c_str(), &st) == 0 && FileIdentity::of(st) == entry.known->first)
    return FileState{FileRead::Read, entry.known->second, {}};
  entry.known.reset();
  FileState file = read_state(entry.path, program_id, &st);
  if (file.read == FileRead::Read) entry.known.emplace(FileIdentity::of(st), file.record);
  return file;
}

// After this process wrote `record` as the file: remembers it with the new file's identity.
void note_written(ProgramEntry& entry, const LogPositions& record) {
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
    entry.known.emplace(FileIdentity::of(st), record);
  else
    entry.known.reset();
}

// How a change reaches the file.
enum class Write {
  // Whenever the record differs from the file.
  Now,
  // A position that only moved forward waits for its turn in the folder's budget (kept in
  // memory meanwhile, and written with the next write of any kind); any other change (the
  // flag, a missing file) is written at once.
  Spaced,
};
// What an unreadable file (anything but missing or a whole record) gets.
enum class Unreadable {
  // Left alone, and the change not made: replacing it with a record of no position would
  // make the tailer ship the program's whole log again.
  Keep,
  // Replaced: the change sets a whole new position.
  Replace,
};

// Load, change, save, under the program's lock. The change sees the record as this process
// means it (the file's, with a position not yet written); it is saved as `write` says. False
// when the file could not be read and was kept.
bool modify_in(const std::string& dir, const std::string& program_id,
               const std::function<void(LogPositions&, ProgramEntry&)>& change, Write write = Write::Now,
               Unreadable unreadable = Unreadable::Keep, SteadyClock::time_point now = SteadyClock::now()) {
  auto path = file_path(dir, program_id);
  if (!path) {
    log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, path.error());
    return false;
  }
  auto entry = entry_for(dir, *path);
  std::lock_guard guard(entry->lock);
  struct Sync {
    ProgramEntry& entry;
    SteadyClock::time_point now;
    ~Sync() { sync_waiting(entry, now); }
  } sync{*entry, now};
  FileState file = current_state(*entry, program_id);
  const bool missing = file.read == FileRead::Missing;
  if (file.read == FileRead::Failed && unreadable == Unreadable::Keep) {
    log::debug(kTarget, "Log positions for program {} left as they are: {}", program_id, file.error);
    if (entry->pending) entry->last_write = now;  // the next try after the spacing, not at once
    return false;
  }
  LogPositions after = file.record;
  if (entry->pending) after.last_position[program_id] = LogPositionData{decimal(*entry->pending)};
  change(after, *entry);
  const bool flag_changed = after.refresh_tailing != file.record.refresh_tailing;
  const bool positions_changed = after.last_position != file.record.last_position;
  if (!missing && !flag_changed && !positions_changed) {
    entry->pending.reset();
    return true;
  }
  auto micros = stored_micros(after, program_id);
  auto on_file = stored_micros(file.record, program_id);
  const bool spaced =
      write == Write::Spaced && !missing && !flag_changed && file.read == FileRead::Read && micros && on_file;
  if (spaced) {
    const auto since = entry->waiting_since.value_or(now);
    const Turn turn = turn_of(*entry, since);
    // A backlog caught up moves log time faster than the clock: once the waiting position
    // lies the program's interval of log time past the file's, and a spacing more than the
    // clock moved since the file's position was handed over, it is written out of turn, so
    // a restart re-sends at most that much more.
    const auto interval = kPositionSaveSpacing * static_cast<int>(turn.waiting);
    const auto reference = entry->file_at.value_or(since);
    const auto clock_lag = std::max<SteadyClock::duration>(now - reference, SteadyClock::duration::zero());
    const auto backlog_at = std::max<SteadyClock::duration>(interval, clock_lag + kPositionSaveSpacing);
    const bool backlog =
        *micros - *on_file >= std::chrono::duration_cast<std::chrono::microseconds>(backlog_at).count();
    if (!backlog && now < turn.due) {
      if (micros != entry->pending) entry->pending_at = now;
      entry->pending = micros;
      return true;
    }
    if (!backlog && turn.opens) {
      std::lock_guard store_guard(entry->store->lock);
      entry->store->round_at = now;
    }
  }
  if (auto saved = write_positions_file(dir, *path, after.to_json_text(), missing); !saved) {
    log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
    entry->known.reset();
    // Kept for the next write, which a waiting position gets in the next round (a full disk
    // is not tried again at once).
    if (positions_changed && micros) {
      if (micros != entry->pending) entry->pending_at = now;
      entry->pending = micros;
      sync_waiting(*entry, now);
      // Waits for the next round, as if it had just begun waiting.
      std::lock_guard store_guard(entry->store->lock);
      entry->waiting_since = now;
      entry->store->waiting[*path] = now;
    }
    entry->last_write = now;
    return true;
  }
  note_written(*entry, after);
  const bool pending_written = entry->pending && micros == entry->pending;
  if (!micros || micros != on_file) entry->file_at = pending_written ? entry->pending_at : now;
  entry->pending.reset();
  entry->last_write = now;
  return true;
}
}  // namespace

bool refresh_tailing_in(const std::string& dir, const std::string& program_id) {
  bool raised = false;
  modify_in(
      dir, program_id, [&](LogPositions& p, ProgramEntry&) { raised = p.refresh_tailing; }, Write::Spaced);
  return raised;
}

bool refresh_tailing(const std::string& program_id) {
  return refresh_tailing_in(std::string(kLogPositionsDir), program_id);
}

void update_log_position_at_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp,
                               const std::optional<util::Instant>& line_time) {
  std::optional<std::int64_t> micros = line_time ? position_of(*line_time) : std::nullopt;
  modify_in(
      dir, program_id,
      [&](LogPositions& p, ProgramEntry&) {
        if (!micros) return;  // only a missing file is created
        p.last_position[program_id] = LogPositionData{decimal(*micros)};
        p.refresh_tailing = false;
      },
      Write::Now, micros ? Unreadable::Replace : Unreadable::Keep);
  if (!micros) log::debug(kTarget, "Failed to parse log timestamp: {}", log_timestamp);
}

void hold_log_position_in(const std::string& dir, const std::string& program_id, std::string_view rewind_timestamp) {
  std::optional<std::int64_t> rewind;
  if (!rewind_timestamp.empty())
    if (auto t = util::parse_rfc3339(rewind_timestamp)) rewind = position_of(*t);
  modify_in(dir, program_id, [&](LogPositions& p, ProgramEntry& entry) {
    p.refresh_tailing = true;
    entry.delivered.reset();
    if (!rewind) return;
    auto stored = stored_micros(p, program_id);
    // Only back: a stored position that does not parse stays (it already lets nothing through).
    if (!p.last_position.contains(program_id) || (stored && *rewind < *stored))
      p.last_position[program_id] = LogPositionData{decimal(*rewind)};
  });
}

void release_log_position_in(const std::string& dir, const std::string& program_id) {
  // Every frame from the cloud releases: only a raised flag makes this a write.
  modify_in(
      dir, program_id, [](LogPositions& p, ProgramEntry&) { p.refresh_tailing = false; }, Write::Spaced);
}

bool advance_log_position_in(const std::string& dir, const std::string& program_id, const util::Instant& newest,
                             std::chrono::steady_clock::time_point now) {
  bool free = false;
  auto micros = position_of(newest);
  modify_in(
      dir, program_id,
      [&](LogPositions& p, ProgramEntry& entry) {
        if (p.refresh_tailing) return;
        free = true;
        if (!entry.delivered || newest > *entry.delivered) entry.delivered = newest;
        if (!micros) return;
        auto stored = stored_micros(p, program_id);
        if (stored && *stored >= *micros) return;  // never back
        p.last_position[program_id] = LogPositionData{decimal(*micros)};
      },
      Write::Spaced, Unreadable::Keep, now);
  return free;
}

void flush_log_position_in(const std::string& dir, const std::string& program_id) {
  modify_in(dir, program_id, [](LogPositions&, ProgramEntry&) {});
}

std::optional<std::chrono::steady_clock::time_point> log_position_save_due_in(const std::string& dir,
                                                                              const std::string& program_id) {
  auto path = file_path(dir, program_id);
  if (!path) return std::nullopt;
  auto entry = entry_for(dir, *path);
  std::lock_guard guard(entry->lock);
  if (!entry->pending) return std::nullopt;
  return turn_of(*entry, entry->waiting_since.value_or(SteadyClock::now())).due;
}

void flush_due_log_position_in(const std::string& dir, const std::string& program_id,
                               std::chrono::steady_clock::time_point now) {
  modify_in(
      dir, program_id, [](LogPositions&, ProgramEntry&) {}, Write::Spaced, Unreadable::Keep, now);
}

std::optional<util::Instant> delivered_mark_in(const std::string& dir, const std::string& program_id) {
  auto path = file_path(dir, program_id);
  if (!path) return std::nullopt;
  auto entry = entry_for(dir, *path);
  std::lock_guard guard(entry->lock);
  return entry->delivered;
}

Expected<std::optional<std::string>> stored_log_position_in(const std::string& dir, const std::string& program_id,
                                                            util::Instant now) {
  auto path = file_path(dir, program_id);
  if (!path) return unexpected(path.error());
  auto entry = entry_for(dir, *path);
  std::lock_guard guard(entry->lock);
  struct Sync {
    ProgramEntry& entry;
    ~Sync() { sync_waiting(entry, SteadyClock::now()); }
  } sync{*entry};
  // A stream about to open reads the file itself (rarely done, and the file's own word).
  entry->known.reset();
  FileState file = current_state(*entry, program_id);
  if (file.read == FileRead::Failed) return unexpected(std::move(file.error));
  if (file.read == FileRead::Missing) {
    // Created, as loading does; no position: the whole log is new.
    if (auto saved = write_positions_file(dir, *path, LogPositions{}.to_json_text(), true); !saved) {
      log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
    } else {
      entry->last_write = SteadyClock::now();
      note_written(*entry, LogPositions{});
    }
    entry->pending.reset();
    return std::optional<std::string>{};
  }
  // A clock set back (a fast real-time clock corrected) leaves times of this process's
  // deliveries, and the stored position, ahead of the lines now written.
  if (entry->delivered && *entry->delivered > now) entry->delivered.reset();
  auto stamp = file.record.get_timestamp(program_id);
  if (entry->pending) stamp = decimal(*entry->pending);
  if (!stamp) return stamp;
  auto micros = parse_decimal_micros(*stamp);
  auto now_micros = now.unix_micros();
  if (!micros || !now_micros || *micros <= *now_micros) return stamp;
  const std::int64_t clamped = *now_micros - kFuturePositionStepBack * 1'000'000;
  log::warn(kTarget, "Log position of program {} lies ahead of the clock ({} us, now {} us): resuming from {} us",
            program_id, *micros, *now_micros, clamped);
  LogPositions after = file.record;
  after.last_position[program_id] = LogPositionData{decimal(clamped)};
  if (auto saved = write_positions_file(dir, *path, after.to_json_text()); !saved) {
    log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
    entry->known.reset();
  } else {
    entry->last_write = SteadyClock::now();
    note_written(*entry, after);
  }
  entry->pending.reset();
  return std::optional<std::string>(decimal(clamped));
}

bool unreadable_positions_changed(const std::string& program_id, bool unreadable) {
  const std::string dir(kLogPositionsDir);
  auto path = file_path(dir, program_id);
  if (!path) return false;
  auto entry = entry_for(dir, *path);
  std::lock_guard guard(entry->lock);
  if (entry->unreadable == unreadable) return false;
  entry->unreadable = unreadable;
  return true;
}

void hold_log_position(const std::string& program_id, std::string_view rewind_timestamp) {
  hold_log_position_in(std::string(kLogPositionsDir), program_id, rewind_timestamp);
}
void release_log_position(const std::string& program_id) {
  release_log_position_in(std::string(kLogPositionsDir), program_id);
}
bool advance_log_position(const std::string& program_id, const util::Instant& newest) {
  return advance_log_position_in(std::string(kLogPositionsDir), program_id, newest);
}
std::optional<util::Instant> delivered_mark(const std::string& program_id) {
  return delivered_mark_in(std::string(kLogPositionsDir), program_id);
}
void store_log_position(const std::string& program_id, std::int64_t micros) {
  store_log_position_in(std::string(kLogPositionsDir), program_id, micros);
}
void store_log_position_in(const std::string& dir, const std::string& program_id, std::int64_t micros) {
  modify_in(
      dir, program_id,
      [&](LogPositions& p, ProgramEntry& entry) {
        entry.pending.reset();
        p.last_position[program_id] = LogPositionData{decimal(micros)};
      },
      Write::Now, Unreadable::Replace);
}
void flush_log_position(const std::string& program_id) {
  flush_log_position_in(std::string(kLogPositionsDir), program_id);
}
void flush_due_log_position(const std::string& program_id) {
  flush_due_log_position_in(std::string(kLogPositionsDir), program_id);
}
std::optional<std::chrono::steady_clock::time_point> log_position_save_due(const std::string& program_id) {
  return log_position_save_due_in(std::string(kLogPositionsDir), program_id);
}
Expected<std::optional<std::string>> stored_log_position(const std::string& program_id) {
  return stored_log_position_in(std::string(kLogPositionsDir), program_id);
}

void update_log_position_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp) {
  auto instant = util::parse_rfc3339(log_timestamp);
  update_log_position_at_in(dir, program_id, log_timestamp,
                            instant ? std::optional<util::Instant>(*instant) : std::nullopt);
}

void update_log_position_at(const std::string& program_id, std::string_view log_timestamp,
                            const std::optional<util::Instant>& line_time) {
  update_log_position_at_in(std::string(kLogPositionsDir), program_id, log_timestamp, line_time);
}

Task<void> update_log_position(std::string program_id, std::string log_timestamp) {
  update_log_position_in(std::string(kLogPositionsDir), program_id, log_timestamp);
  co_return;
}

}  // namespace quillon::parts::cc::program_logs
