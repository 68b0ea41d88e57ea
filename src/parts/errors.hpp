#pragma once
// Numbered error codes ("CVN-E" and five digits) with fixed messages, and the
// one way the agent ends itself: fatal_error.
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillon::parts::errors {

enum class ErrorCode {
  E10002,
  E10004,
  E10005,
  E10006,
  E10007,
  E10008,
  E10009,
  E10011,
  E10012,
  E10013,
  E10014,
  E10015,
};

// "CVN-E10007"
std::string_view code_text(ErrorCode code);
// The fixed message; this is the display form of an ErrorCode.
std::string_view message(ErrorCode code);
// "{code} - {message}"
std::string with_code(ErrorCode code);

// Logs "Error: {message}" at error level (target quillon::parts::errors) and
// ends the process with status 1. No cleanup runs.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace quillon::parts::errors

template <>
struct fmt::formatter<quillon::parts::errors::ErrorCode> : fmt::formatter<std::string_view> {
  auto format(quillon::parts::errors::ErrorCode c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillon::parts::errors::message(c), ctx);
  }
};
