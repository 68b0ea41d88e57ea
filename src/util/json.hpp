#pragma once
// JSON helpers: compact writing that never throws, and strict typed field reads.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/expected.hpp"

namespace quillon::util {

// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
template <class J>
std::string to_json_text(const J& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Arrays and objects nested deeper than this are refused: working on such a value
// (copying, writing) would recurse deep enough to overflow a thread's stack.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Parses JSON text; the error is the parser's message. A key given twice keeps its later value.
Expected<nlohmann::json> parse_json(std::string_view text);

// Required string / bool members of an object, with readable errors
// ("missing field `id`", "invalid type for `id`: expected a string").
Expected<std::string> require_string(const nlohmann::json& obj, const char* key);
Expected<bool> require_bool(const nlohmann::json& obj, const char* key);
Expected<const nlohmann::json*> require_object(const nlohmann::json& obj, const char* key);

}  // namespace quillon::util
