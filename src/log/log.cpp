#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/files.hpp"

namespace quillon::log {
namespace {

std::atomic<bool> g_installed{false};
std::atomic<int> g_level{static_cast<int>(Level::Info)};
std::mutex g_write_mutex;
std::function<void(std::string_view)> g_sink;  // guarded by g_write_mutex

bool suppressed_target(std::string_view target) {
  // The HTTP client and Docker client libraries' own records never reach the log.
  for (std::string_view prefix : {std::string_view("net"), std::string_view("docker")}) {
    // The prefix must be the whole target or end at "::", so "net" and "net::tls" match while
    // "network" does not.
    if (target.starts_with(prefix) &&
        (target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::")))
      return true;
  }
  return false;
}

}  // namespace

Level parse_level(const char* value) {
  // getenv() gives null for an unset variable, and a string_view must not be built from null.
  if (value == nullptr) return Level::Info;
  std::string_view v(value);
  if (v == "error") return Level::Error;
  if (v == "warn") return Level::Warn;
  if (v == "info") return Level::Info;
  if (v == "debug") return Level::Debug;
  if (v == "trace") return Level::Trace;
  return Level::Info;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    case Level::Off:
      break;
  }
  return "OFF";
}

void install() {
  // Only the first caller gets past the exchange, so a later call neither reads the variable again
  // nor changes the level.
  if (g_installed.exchange(true)) return;
  g_level.store(static_cast<int>(parse_level(std::getenv("LOG_FILTER_LEVEL"))));
}

bool installed() { return g_installed.load(); }

bool enabled(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_relaxed)) return false;
  // A higher number means more detail: at Info (3) a Warn record (2) passes and a Debug record (4)
  // does not.
  if (static_cast<int>(level) > g_level.load(std::memory_order_relaxed)) return false;
  return !suppressed_target(target);
}

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  std::string line;
  // The fixed parts need at most 45 bytes (stamp 20, name 17, level 5, separator 2, line feed 1),
  // so 48 spares a reallocation.
  line.reserve(message.size() + 48);
  line.append(stamp).append(" [Corvane Agent] ").append(level_name(level)).append(": ").append(message).push_back('\n');
  return line;
}

namespace {
// What must not reach the output as it is: C0 controls and DEL, but for the tab, which
// neither breaks a line nor steers a terminal.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

void write_line(Level level, std::string_view message) {
  std::string line = format_line(std::chrono::system_clock::now(), level, message);
  std::lock_guard lock(g_write_mutex);
  if (g_sink) {
    g_sink(line);
  } else {
    // A log line that cannot be written has nowhere else to go.
    (void)util::write_all(STDERR_FILENO, line);
  }
}
}  // namespace

std::string escape(std::string_view text, bool keep_line_feeds) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (!is_control(c) || (keep_line_feeds && c == '\n')) {
      out.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += fmt::format("\\x{:02x}", c);
    }
  }
  return out;
}

void write(Level level, std::string_view /*target*/, std::string_view message) {
  // Most messages hold no control character: written as they are, without a copy.
  bool clean =
      std::none_of(message.begin(), message.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); });
  if (clean)
    write_line(level, message);
  else
    write_line(level, escape(message));
}

void write_block(Level level, std::string_view /*target*/, std::string_view message) {
  // The block leaves as one record, with one stamp in front of its first line; a carriage return
  // or ESC in it is still escaped.
  write_line(level, escape(message, true));
}

void set_sink_for_tests(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_write_mutex);
  g_sink = std::move(sink);
}

void set_level_for_tests(Level level) {
  // Also marks the logger as installed, so a later install() returns early and leaves the forced
  // level alone.
  g_installed.store(true);
  g_level.store(static_cast<int>(level));
}

}  // namespace quillon::log
