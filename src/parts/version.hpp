#pragma once
#include <string_view>

// The agent's version comes from project(VERSION) in CMakeLists.txt, through a header the
// build generates (cmake/agent_version.hpp.in). A source that includes this file is listed
// next to that configure_file in CMakeLists.txt.
#include "agent_version.hpp"

namespace quillon {
inline constexpr std::string_view kAgentVersion = QUILLON_AGENT_VERSION;
}
