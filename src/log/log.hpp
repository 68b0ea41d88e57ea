#pragma once
// The agent's logger: one line per record on standard error,
//   2024-05-01T10:20:30Z [Corvane Agent] INFO: message
// Records carry a target (the module path, e.g. "quillon::parts::cc"); the level
// comes from LOG_FILTER_LEVEL. Records of the HTTP and Docker client libraries
// (targets under "net" and "docker") are dropped at every level.
//
// Messages often carry outside text (ids, entry names, peer error texts). So that such
// text can never forge a line or steer a terminal, every control character of a message
// (C0 and DEL) but the tab is written escaped: line feed as \n, carriage return as \r,
// the others as \xNN. Tabs are kept as they are. Only a block record (debug_block) keeps
// its own line feeds.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quillon::log {

enum class Level { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "error", "warn", "info", "debug", "trace" exactly; anything else (and unset) is info.
Level parse_level(const char* value);
std::string_view level_name(Level level);

// Installs the process-wide logger; the level is read from LOG_FILTER_LEVEL once.
// Before this is called nothing is written.
void install();
bool installed();

bool enabled(Level level, std::string_view target);
// Writes one record; the message's control characters are escaped (see above).
void write(Level level, std::string_view target, std::string_view message);
// The same, keeping line feeds: for a record that is a block of lines the agent itself
// built (a table). Any outside text inside it must already be passed through escape().
void write_block(Level level, std::string_view target, std::string_view message);

// `text` with every control character (C0 and DEL) but the tab escaped; with `keep_line_feeds`, line
// feeds stay as they are. Other bytes (UTF-8 included) are kept unchanged.
std::string escape(std::string_view text, bool keep_line_feeds = false);

// The line for one record, with its trailing line feed.
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message);

// Test hooks: redirect lines to a sink (nullptr restores standard error) and force a level.
void set_sink_for_tests(std::function<void(std::string_view)> sink);
void set_level_for_tests(Level level);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Error, target)) write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Warn, target)) write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Info, target)) write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
// A debug record of several lines (see write_block).
template <class... A>
void debug_block(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Debug, target)) write_block(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  if (enabled(Level::Trace, target)) write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace quillon::log
