#include "channel_manager/log_message.hpp"

#include <charconv>
#include <cstdint>

#include "util/base64.hpp"
#include "util/text.hpp"

namespace quillon::channel_manager {
namespace {
// The text as a JSON string literal, escaped as the JSON writer escapes it: quote,
// backslash and control characters; everything else (valid UTF-8) unchanged.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char escaped[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(escaped, sizeof escaped);
      }
    }
  }
  out.append(text.substr(plain_from));
  out.push_back('"');
}
}  // namespace

std::string log_message_text(std::string_view text, const std::optional<util::Instant>& created_at) {
  std::string lossy;
  if (!util::is_valid_utf8(text)) {
    lossy = util::utf8_lossy(text);
    text = lossy;
  }
  // The inner object is built in this thread's scratch buffer; only the message is allocated.
  static thread_local std::string inner;
  inner.clear();
  inner.append(R"({"body":)");
  append_json_string(inner, text);
  inner.append(R"(,"createdAt":)");
  std::optional<std::int64_t> nanos = created_at ? created_at->unix_nanos() : std::nullopt;
  if (nanos) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *nanos);
    (void)ec;
    inner.append(digits, end);
  } else {
    inner.append("null");
  }
  inner.push_back('}');
  // A huge line's scratch is not kept: it stays with this worker thread.
  struct Release {
    ~Release() {
      if (inner.capacity() > 64 * 1024) std::string().swap(inner);
    }
  } release;

  constexpr std::string_view kHead = R"({"payload":")", kTail = R"("})";
  std::string message;
  message.reserve(kHead.size() + util::base64_encoded_size(inner.size()) + kTail.size());
  message.append(kHead);
  util::base64_append(message, inner);
  message.append(kTail);
  return message;
}

}  // namespace quillon::channel_manager
