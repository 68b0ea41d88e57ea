// Where the test fixtures live: the checkout's root, fixed by the build so it holds whatever
// the compiler cache did to __FILE__ and whatever directory a test has moved into.
#pragma once

#include <filesystem>

namespace test_support {

inline std::filesystem::path source_root() { return std::filesystem::path(QUILLON_SOURCE_DIR); }

}  // namespace test_support
