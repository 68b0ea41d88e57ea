/*
 * Decides which ids may name files and folders, by exact, case-sensitive comparison.
 */
#include "parts/program_id.hpp"

namespace quillon::parts {

bool is_reserved_program_id(std::string_view id) { return id == "log_positions"; }

bool is_safe_program_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || is_reserved_program_id(id)) return false;
  // The explicit length 3 keeps the NUL in the set; a plain literal would end before it.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quillon::parts
