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
inline constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::string_view kHexDigits = "0123456789abcdef";
// `n` characters drawn uniformly from `alphabet` (not empty), for names that must not
// collide: temporary files, staging folders, subscriptions. Not for secrets.
std::string random_token(std::size_t n, std::string_view alphabet = kAlphanumeric);

}  // namespace quillon::util
