#pragma once
// Text helpers: UTF-8 checks and lossy decoding, trimming, random names.
#include <string>
#include <string_view>

namespace quillon::util {

// True when `s` is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);
// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);
// Without leading and trailing white space.
std::string_view trim(std::string_view s);
// `n` characters drawn uniformly from A-Z, a-z, 0-9.
std::string random_alphanumeric(std::size_t n);

}  // namespace quillon::util
