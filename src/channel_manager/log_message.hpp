#pragma once
// The log message a program channel carries:
//   {"payload": Base64 of {"body": text, "createdAt": nanoseconds since the epoch or null}}
#include <optional>
#include <string>
#include <string_view>

#include "util/time.hpp"

namespace quillon::channel_manager {

// The message as compact JSON text, built directly from the text (invalid UTF-8 repaired)
// and the line's parsed time: createdAt is null without one, or when it does not fit 64-bit
// nanoseconds.
std::string log_message_text(std::string_view text, const std::optional<util::Instant>& created_at);

}  // namespace quillon::channel_manager
