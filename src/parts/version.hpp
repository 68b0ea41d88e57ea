#pragma once
#include <string_view>

namespace quillon {
inline constexpr std::string_view kAgentVersion = "1.0.15";
}
