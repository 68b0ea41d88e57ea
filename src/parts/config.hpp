#pragma once
// The agent's identity file, config/default.yml (relative to the working directory).
// Loaded anew for every use; nothing is cached.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "util/expected.hpp"

namespace quillon::parts::config {

inline constexpr std::string_view kConfigPath = "config/default.yml";

// The largest configuration file read. The file holds an ID, a secret and a device name
// (each well under a kilobyte) and whatever keys an operator adds by hand; a megabyte is
// far above that, and keeps a file grown by mistake from being loaded whole, again and again.
inline constexpr std::size_t kMaxConfigBytes = 1 << 20;

class AgentConfig {
 public:
  // Loads and parses the file, read through a symbolic link. A missing, unreadable,
  // oversized or malformed file (or one that is not a regular file, a link's target
  // included) is fatal (CVN-E10007). When the open fails for lack of
  // descriptors (EMFILE, ENFILE) the file is fine: the result is an unavailable
  // configuration (one warning line), and the caller's operation fails as for a transient
  // error, to be tried again by its next run.
  static AgentConfig create();
  // The same, from another path (tests).
  static AgentConfig create_from(std::string path);

  // False when the file could not be opened for lack of descriptors; the keys then read as
  // empty and set_device_name stores nothing, so callers check this first.
  bool available() const { return unavailable_.empty(); }
  // Why it is unavailable ("{path}: Too many open files"); empty when available.
  const std::string& unavailable_reason() const { return unavailable_; }

  // `agent_id` as text; missing or not text: fatal (CVN-E10008).
  std::string get_agent_id() const;
  // `agent_secret` as text; missing or not text: fatal (CVN-E10009).
  std::string get_agent_secret() const;
  // `device_name` when present and readable as text.
  std::optional<std::string> device_name() const;
  // Rewrites the file with `device_name` set, keeping every other key and its type. When
  // the path is a symbolic link, its target is replaced and the link stays. A file that
  // would be over kMaxConfigBytes is not written, and a write that fails for want of room,
  // on an input/output error, on a read-only file system, for want of permission or of
  // descriptors (ENOSPC, EDQUOT, EIO, EROFS, EACCES, EMFILE, ENFILE) leaves the file as it
  // was: both are logged at error level and returned. On an unavailable
  // configuration nothing is written (the other keys are unknown): an error line says so and
  // the failure is returned. Any other failure is fatal (CVN-E10007).
  Status set_device_name(std::string_view name) const;

 private:
  AgentConfig(std::string path, YAML::Node root, std::string unavailable = {})
      : path_(std::move(path)), root_(std::move(root)), unavailable_(std::move(unavailable)) {}
  std::string path_;
  YAML::Node root_;
  std::string unavailable_;
};

// Removes the temporary files of rewrites a kill or a power cut interrupted (they hold the
// secret), beside the file and, when it is a link, beside its target; logs each at info
// level. Run once at start-up, before anything rewrites the file.
void remove_rewrite_leftovers(const std::string& path = std::string(kConfigPath));

// Emits a YAML document keeping every scalar's type: scalars that were quoted (or
// tagged as strings) stay quoted, so "123" or "yes" are still strings when read back.
std::string emit_preserving_types(const YAML::Node& node);

// YAML::Load, with the escapes "\N" and "\_" read as the characters they stand for (U+0085,
// U+00A0): the YAML library gives them as single bytes, which are not UTF-8 and which a
// rewrite of the file would turn into U+FFFD. Throws YAML::Exception as YAML::Load does.
YAML::Node load_yaml(const std::string& text);

}  // namespace quillon::parts::config
