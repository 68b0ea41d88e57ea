#include "parts/config.hpp"

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>

#include <vector>

#include "log/log.hpp"
#include "parts/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace quillon::parts::config {
namespace {
constexpr std::string_view kTarget = "quillon::parts::config";
using errors::ErrorCode;
using errors::fatal_error;

// yaml-cpp tags a quoted scalar "!" and a plain one "?", so "0123" in quotes is emitted quoted
// again, while a plain 0123 goes out without quotes.
bool is_string_tag(const std::string& tag) { return tag == "!" || tag == "tag:yaml.org,2002:str"; }

void emit_node(YAML::Emitter& out, const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      out << YAML::Null;
      break;
    case YAML::NodeType::Scalar:
      if (is_string_tag(node.Tag())) {
        out << YAML::DoubleQuoted << node.Scalar();
      } else {
        if (!node.Tag().empty() && node.Tag() != "?") out << YAML::VerbatimTag(node.Tag());
        out << node.Scalar();
      }
      break;
    case YAML::NodeType::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : node) emit_node(out, item);
      out << YAML::EndSeq;
      break;
    case YAML::NodeType::Map:
      out << YAML::BeginMap;
      for (const auto& kv : node) {
        out << YAML::Key;
        emit_node(out, kv.first);
        out << YAML::Value;
        emit_node(out, kv.second);
      }
      out << YAML::EndMap;
      break;
  }
}

bool rewrite_failure_is_transient(int e) {
  return e == ENOSPC || e == EDQUOT || e == EIO || e == EROFS || e == EACCES || e == EMFILE || e == ENFILE;
}

std::optional<std::string> scalar_text(const YAML::Node& root, const char* key) {
  if (!root.IsMap()) return std::nullopt;
  YAML::Node v = root[key];
  // Validity is tested first, because asking a missing key's node for its type throws. A key with
  // an empty value is Null and gives nullopt too; a plain 42 passes as "42".
  if (!v || !v.IsScalar()) return std::nullopt;
  return v.Scalar();
}
}  // namespace

namespace {
// A scalar the YAML library decoded holds valid UTF-8 except for the lone bytes 0x85 and
// 0xA0 of its "\N" and "\_" escapes: those become the two-byte forms of U+0085 and U+00A0.
void repair_escape_bytes(YAML::Node node) {
  if (node.IsScalar()) {
    const std::string& text = node.Scalar();
    if (util::is_valid_utf8(text)) return;
    std::string fixed;
    fixed.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c == 0x85 || c == 0xA0) {
        // Lone only when it does not continue a valid sequence begun before it.
        fixed.push_back(static_cast<char>(0xC2));
        fixed.push_back(static_cast<char>(c));
        ++i;
        continue;
      }
      // The lead byte gives the length, so continuation bytes are copied with their sequence: in
      // C4 85 the 85 belongs to the two-byte character, while in 61 85 it is met alone and becomes
      // C2 85.
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
      len = std::min(len, text.size() - i);
      fixed.append(text, i, len);
      i += len;
    }
    // A Node is a handle to shared data, so this assignment changes the caller's tree although
    // node was passed by value. The tag stays, and with it the quoting on a rewrite.
    node = fixed;
  } else if (node.IsSequence()) {
    for (auto item : node) repair_escape_bytes(item);
  } else if (node.IsMap()) {
    for (auto kv : node) {
      repair_escape_bytes(kv.first);
      repair_escape_bytes(kv.second);
    }
  }
}
}  // namespace

YAML::Node load_yaml(const std::string& text) {
  YAML::Node root = YAML::Load(text);
  repair_escape_bytes(root);
  return root;
}

std::string emit_preserving_types(const YAML::Node& node) {
  YAML::Emitter out;
  emit_node(out, node);
  if (!out.good()) throw std::runtime_error(out.GetLastError());
  std::string doc = out.c_str();
  doc.push_back('\n');
  return doc;
}

void remove_rewrite_leftovers(const std::string& path) {
  std::vector<std::string> removed = util::remove_write_leftovers(path);
  if (auto target = util::resolve_links(path); target && *target != path) {
    auto beside_target = util::remove_write_leftovers(*target);
    removed.insert(removed.end(), beside_target.begin(), beside_target.end());
  }
  for (const auto& leftover : removed) log::info(kTarget, "Removed the leftover {}", leftover);
}

AgentConfig AgentConfig::create() { return create_from(std::string(kConfigPath)); }

AgentConfig AgentConfig::create_from(std::string path) {
  // A read-only root keeps the file elsewhere behind a link: the link's target is read, and
  // it must be a regular file of bounded size.
  auto text = util::read_regular_file(path, kMaxConfigBytes, util::Links::Follow);
  if (!text && util::out_of_descriptors(text.error().error)) {
    log::warn(kTarget, "Configuration not read now, tried again at its next use: {}", text.error().text);
    return AgentConfig(std::move(path), YAML::Node(YAML::NodeType::Map), std::move(text.error().text));
  }
  if (!text) fatal_error(errors::with_code(ErrorCode::E10007));
  YAML::Node root;
  try {
    root = load_yaml(*text);
  } catch (const YAML::Exception&) {
    fatal_error(errors::with_code(ErrorCode::E10007));
  }
  // An empty document is an empty configuration; anything but a mapping is malformed.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  if (!root.IsMap()) fatal_error(errors::with_code(ErrorCode::E10007));
  return AgentConfig(std::move(path), std::move(root));
}

std::string AgentConfig::get_agent_id() const {
  if (!available()) return {};
  auto v = scalar_text(root_, "agent_id");
  if (!v) fatal_error(errors::with_code(ErrorCode::E10008));
  return *v;
}

std::string AgentConfig::get_agent_secret() const {
  if (!available()) return {};
  auto v = scalar_text(root_, "agent_secret");
  if (!v) fatal_error(errors::with_code(ErrorCode::E10009));
  return *v;
}

std::optional<std::string> AgentConfig::device_name() const { return scalar_text(root_, "device_name"); }

Status AgentConfig::set_device_name(std::string_view name) const {
  if (!available()) {
    log::error(kTarget, "Device name not stored: {}", unavailable_);
    return unexpected("Device name not stored: " + unavailable_);
  }
  const std::string code = std::string(errors::code_text(ErrorCode::E10007));
  if (!root_.IsMap()) fatal_error(code + " - Could not deserialize config into map");
  YAML::Node updated = YAML::Clone(root_);
  YAML::Node value{std::string(name)};
  value.SetTag("!");
  updated["device_name"] = value;
  std::string doc;
  try {
    doc = emit_preserving_types(updated);
  } catch (const std::exception&) {
    fatal_error(code + " - Could not serialize updated config");
  }
  std::string message = code + " - Failed to write updated config to file";
  // Nothing is written that the next load would refuse: the agent would then stop at every start.
  if (doc.size() > kMaxConfigBytes) {
    log::error(kTarget, "{}. The file would be larger than {} bytes", message, kMaxConfigBytes);
    return unexpected(std::move(message));
  }
  // A link stays a link: its target is what is replaced, by a temporary file beside it.
  auto target = util::resolve_links(path_);
  int e = 0;
  std::string detail;
  if (target) {
    // Atomic replace: a concurrent reader sees the old file or the new one, never a torn one.
    auto written = util::write_file_atomic(*target, doc);
    if (written) return {};
    e = errno;
    detail = written.error();
  } else {
    e = target.error().error;
    detail = target.error().text;
  }
  // The file stays as it was and still usable: the agent goes on with the old name, and the
  // next deployment writes it again. These come and go, or are the device's own state (a
  // full disk, a failing card, a root remounted read-only, no descriptor left), not a fault
  // of the file.
  if (rewrite_failure_is_transient(e)) {
    log::error(kTarget, "{}. {}", message, detail);
    return unexpected(std::move(message));
  }
  fatal_error(message);
}

}  // namespace quillon::parts::config
