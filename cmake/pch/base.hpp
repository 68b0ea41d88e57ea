// Precompiled for every target (cmake/precompiled_headers.cmake): the standard headers most
// sources use, fmt and nlohmann/json. Only library headers belong in cmake/pch/: a header of
// the agent's own would rebuild everything at each edit.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
