#pragma once
// Program ids come from the cloud and name the agent's files and folders: the bundle
// folder "/opt/corvane/programs/{id}" (removed and refilled at each deployment) and the
// positions file "/opt/corvane/programs/log_positions/{id}.json".
#include <string_view>

namespace quillon::parts {

// One plain path component that is no name the agent keeps for itself in the programs
// folder. Refused: empty, ".", "..", ids holding "/", "\" or a NUL character, and the
// reserved names (is_reserved_program_id).
bool is_safe_program_id(std::string_view program_id);

// Names of the agent's own entries in the programs folder: "log_positions" (the positions
// folder) and every name starting with "." (temporary files such as a bundle on its way in).
bool is_reserved_program_id(std::string_view program_id);

}  // namespace quillon::parts
