#pragma once
// Program ids come from the cloud and name the agent's files and folders: the bundle
// folder "/opt/corvane/programs/{id}" (removed and refilled at each deployment) and the
// positions file "/opt/corvane/programs/log_positions/{id}.json".
#include <string_view>

namespace quillon::parts {

// One plain path component that is not the positions folder. Refused: empty, ".", "..",
// ids holding "/", "\" or a NUL character, and "log_positions" (is_reserved_program_id).
// Any other name is taken, including names that start with "." (the agent's own temporary
// names in the programs folder hold a "\", which no accepted id does).
bool is_safe_program_id(std::string_view program_id);

// The one name the agent keeps for itself in the programs folder: "log_positions", the
// folder of every program's positions file, which a bundle of that name would replace.
bool is_reserved_program_id(std::string_view program_id);

}  // namespace quillon::parts
