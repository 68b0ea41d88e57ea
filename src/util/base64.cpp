/*
 * Converts between bytes and padded Base64 text, three bytes to four symbols at a time. Encoding
 * picks one of two digit strings and writes into space sized beforehand. Decoding looks symbols up
 * in a table built at compile time from the standard alphabet only, so "-" and "_" are refused.
 */
#include "util/base64.hpp"

#include <array>

#include <fmt/format.h>

namespace quillon::util {
namespace {
constexpr std::string_view kStandardAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte value to its 6-bit digit, or -1 when it is no digit; "=" is also -1 and needs its
// own handling in the decoder.
constexpr std::array<int, 256> make_table() {
  std::array<int, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kStandardAlphabet[i])] = i;
  return t;
}
constexpr auto kTable = make_table();
}  // namespace

void base64_append(std::string& out, std::string_view bytes, Base64Alphabet alphabet) {
  const std::string_view digits = alphabet == Base64Alphabet::UrlSafe ? kUrlSafeAlphabet : kStandardAlphabet;
  std::size_t at = out.size();
  // Grows the string once to its exact final length; the raw pointer below stays valid because
  // nothing resizes it again.
  out.resize(at + base64_encoded_size(bytes.size()));
  char* o = out.data() + at;
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    *o++ = digits[v >> 18 & 63];
    *o++ = digits[v >> 12 & 63];
    *o++ = digits[v >> 6 & 63];
    *o++ = digits[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One byte fills two symbols, the second padded with zero bits: "M" (0x4D) gives digits 19 and
  // 16, so "TQ==".
  if (rest == 1) {
    unsigned v = b(i) << 16;
    *o++ = digits[v >> 18 & 63];
    *o++ = digits[v >> 12 & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    unsigned v = b(i) << 16 | b(i + 1) << 8;
    *o++ = digits[v >> 18 & 63];
    *o++ = digits[v >> 12 & 63];
    *o++ = digits[v >> 6 & 63];
    *o++ = '=';
  }
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet) {
  std::string out;
  base64_append(out, bytes, alphabet);
  return out;
}

Expected<std::string> base64_decode(std::string_view text) {
  // Empty text passes this check and decodes to an empty string.
  if (text.size() % 4 != 0) return unexpected(fmt::format("Invalid input length {}", text.size()));
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // Padding counts only in the last two places of the final group; elsewhere "=" falls through
      // to the symbol error.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0 || kTable[c] < 0)
        return unexpected(fmt::format("Invalid symbol {}, offset {}.", static_cast<int>(c), i + k));
      v[k] = kTable[c];
    }
    if (pad == 1 && text[i + 2] == '=') return unexpected(fmt::format("Invalid padding at offset {}.", i + 2));
    unsigned n = static_cast<unsigned>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    // Bits that no output byte uses must be zero, so each byte string has one accepted spelling:
    // "TQ==" gives 0x4D0000 and passes, "TR==" gives 0x4D1000 and fails.
    if (pad == 2 && (n & 0xFFFF) != 0)
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<int>(text[i + 1]), i + 1));
    if (pad == 1 && (n & 0xFF) != 0)
      return unexpected(fmt::format("Invalid last symbol {}, offset {}.", static_cast<int>(text[i + 2]), i + 2));
    out += static_cast<char>(n >> 16 & 0xFF);
    if (pad < 2) out += static_cast<char>(n >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(n & 0xFF);
  }
  return out;
}

}  // namespace quillon::util
