#pragma once
// Base64 with "=" padding: the standard alphabet (A-Z a-z 0-9 + /) and, for encoding, the
// URL-safe one (A-Z a-z 0-9 - _) that the Docker Engine's X-Registry-Auth header takes.
#include <string>
#include <string_view>

#include "util/expected.hpp"

namespace quillon::util {

enum class Base64Alphabet { Standard, UrlSafe };

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
// Appends the encoding of `bytes` to `out`; base64_encoded_size gives its length.
void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet = Base64Alphabet::Standard);
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }
// Strict decoding: the length must be a multiple of 4, padding present and canonical
// (unused bits zero), no white space or other characters. The error says what is wrong.
Expected<std::string> base64_decode(std::string_view text);

}  // namespace quillon::util
