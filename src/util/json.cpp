#include "util/json.hpp"

#include <fmt/format.h>

namespace quillon::util {

namespace {
// Deepest nesting of arrays and objects in JSON text (string contents skipped). Copying or
// writing a parsed value recurses once per level, so nesting is bounded before parsing.
std::size_t nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}
}  // namespace

Expected<nlohmann::json> parse_json(std::string_view text) {
  // 512 levels pass, 513 are refused.
  if (nesting_depth(text) > kMaxJsonNesting)
    return unexpected(fmt::format("JSON nested deeper than {} levels", kMaxJsonNesting));
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

namespace {
// The returned pointer leads into obj, so it is valid only while obj lives and keeps that member.
Expected<const nlohmann::json*> member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return unexpected(fmt::format("invalid type: expected an object holding `{}`", key));
  auto it = obj.find(key);
  if (it == obj.end()) return unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}
}  // namespace

Expected<std::string> require_string(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  if (!m) return unexpected(m.error());
  // Checked first because get() throws on a mismatch. A field holding null is present, so it fails
  // here as a wrong type, not as missing.
  if (!(*m)->is_string()) return unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return (*m)->get<std::string>();
}

Expected<bool> require_bool(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  if (!m) return unexpected(m.error());
  // Nothing is converted: 0, 1 and "true" are refused.
  if (!(*m)->is_boolean()) return unexpected(fmt::format("invalid type for `{}`: expected a boolean", key));
  return (*m)->get<bool>();
}

Expected<const nlohmann::json*> require_object(const nlohmann::json& obj, const char* key) {
  auto m = member(obj, key);
  if (!m) return unexpected(m.error());
  if (!(*m)->is_object()) return unexpected(fmt::format("invalid type for `{}`: expected an object", key));
  return *m;
}

}  // namespace quillon::util
