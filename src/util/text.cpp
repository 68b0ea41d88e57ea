#include "util/text.hpp"

#include <optional>
#include <random>

namespace quillon::util {
namespace {
// What a lead byte announces: the sequence's length and the range its second byte must be in
// (the later ones are 0x80-0xBF); nothing for a byte that cannot start a sequence of 2-4.
struct Lead {
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;
};
std::optional<Lead> lead_of(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return Lead{2};
  if (c >= 0xE0 && c <= 0xEF) return Lead{3, c == 0xE0 ? 0xA0u : 0x80u, c == 0xED ? 0x9Fu : 0xBFu};
  if (c >= 0xF0 && c <= 0xF4) return Lead{4, c == 0xF0 ? 0x90u : 0x80u, c == 0xF4 ? 0x8Fu : 0xBFu};
  return std::nullopt;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (b(i) < 0x80) return 1;
  auto lead = lead_of(b(i));
  if (!lead || i + lead->len > s.size()) return 0;
  if (b(i + 1) < lead->lo || b(i + 1) > lead->hi) return 0;
  for (std::size_t k = 2; k < lead->len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return lead->len;
}

// Length of the maximal prefix of an invalid sequence (replaced by one U+FFFD).
std::size_t invalid_prefix(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto lead = lead_of(b(i));
  if (!lead) return 1;
  std::size_t k = 1;
  if (i + k < s.size() && b(i + k) >= lead->lo && b(i + k) <= lead->hi) {
    ++k;
    while (k < lead->len && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
  }
  return k;
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = valid_sequence(s, i);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += invalid_prefix(s, i);
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  // The result views the caller's characters and must not outlive them. "  ab\n" has b = 2 and e =
  // 3, so the length is 2.
  return s.substr(b, e - b + 1);
}

std::string random_token(std::size_t n, std::string_view alphabet) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string out(n, ' ');
  for (auto& c : out) c = alphabet[pick(rng)];
  return out;
}

}  // namespace quillon::util
