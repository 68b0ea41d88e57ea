#include "parts/cc/program_logs/log_positions.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/time.hpp"

namespace quillon::parts::cc::program_logs {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc::program_logs";

Expected<std::string> file_path(const std::string& dir, const std::string& program_id) {
  if (!is_safe_program_id(program_id))
    return unexpected(fmt::format("program id \"{}\" is not a single file-name component", program_id));
  return dir + "/" + program_id + ".json";
}

std::string errno_text(int e) { return std::strerror(e); }

// The directory exists afterwards: created (with its parents) when its metadata cannot be
// read, then given 0750.
Status ensure_directory(const std::string& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) return {};
  // Parents first, each 0777 before the umask.
  for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) return unexpected(fmt::format("{}: {}", part, errno_text(errno)));
  }
  if (::chmod(dir.c_str(), 0750) != 0) return unexpected(fmt::format("{}: {}", dir, errno_text(errno)));
  return {};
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

Status LogPositions::save(const std::string& program_id) const { return save_in(std::string(kLogPositionsDir), program_id); }

Expected<LogPositions> LogPositions::load_in(const std::string& dir, const std::string& program_id) {
  auto path = file_path(dir, program_id);
  if (!path) return unexpected(path.error());
  struct stat st{};
  if (::stat(path->c_str(), &st) != 0) {
    LogPositions fresh;
    if (auto saved = fresh.save_in(dir, program_id); !saved) return unexpected(saved.error());
    return fresh;
  }
  auto text = util::read_file(*path);
  if (!text) return unexpected(text.error());
  return from_json_text(*text);
}

Status LogPositions::save_in(const std::string& dir, const std::string& program_id) const {
  auto path = file_path(dir, program_id);
  if (!path) return unexpected(path.error());
  if (auto d = ensure_directory(dir); !d) return d;
  // Temporary file + rename: a reader never sees a half-written record.
  // Rewritten for every shipped line: atomic for readers, but not flushed to storage each
  // time (a position lost to a power cut only means lines shipped again).
  return util::write_file_atomic(*path, to_json_text(), 0666, mode_t{0640}, util::Durability::RenameOnly);
}

std::optional<std::string> LogPositions::get_timestamp(const std::string& program_id) const {
  auto it = last_position.find(program_id);
  if (it == last_position.end()) return std::nullopt;
  return it->second.timestamp;
}

void update_log_position_in(const std::string& dir, const std::string& program_id, std::string_view log_timestamp) {
  auto loaded = LogPositions::load_in(dir, program_id);
  LogPositions positions = loaded ? std::move(*loaded) : LogPositions{};

  auto instant = util::parse_rfc3339(log_timestamp);
  if (!instant) {
    log::debug(kTarget, "Failed to parse log timestamp: {}", log_timestamp);
    return;
  }
  util::Instant earlier = *instant;
  earlier.seconds -= 60;
  auto micros = earlier.unix_micros();
  if (!micros) {
    log::debug(kTarget, "Failed to parse log timestamp: {}", log_timestamp);
    return;
  }
  positions.last_position[program_id] = LogPositionData{std::to_string(*micros)};
  positions.refresh_tailing = false;
  if (auto saved = positions.save_in(dir, program_id); !saved)
    log::debug(kTarget, "Error saving log positions for program {}: {}", program_id, saved.error());
}

Task<void> update_log_position(std::string program_id, std::string log_timestamp) {
  update_log_position_in(std::string(kLogPositionsDir), program_id, log_timestamp);
  co_return;
}

}  // namespace quillon::parts::cc::program_logs
