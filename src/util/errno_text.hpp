#pragma once
// The text of an errno value, safe to call from any thread (std::strerror is not).
#include <string>
#include <system_error>

namespace quillon::util {

inline std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

}  // namespace quillon::util
