#pragma once
// Decoders for the body of a container log stream. They take the body in pieces of
// any size (HTTP chunk and read boundaries are not item boundaries) and produce the
// stream's items.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace quillon::docker {

// The multiplexed form (containers without a TTY): frames of an 8-byte header
// {stream, 0, 0, 0, payload size as 32-bit big-endian} followed by the payload.
// Stream 0/1/2 are stdin/stdout/stderr; 3 carries an error the engine met while
// streaming.
class FrameDecoder {
 public:
  enum class Stream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, SystemErr = 3 };

  // Appends the payload of every frame completed by `bytes` to `out`. Returns false
  // (and takes nothing more) at a system-error frame or an unknown stream byte; the
  // reason is in error().
  bool feed(std::string_view bytes, std::deque<std::string>& out);
  // True when the bytes so far end inside a frame.
  bool mid_frame() const { return !pending_.empty(); }
  const std::string& error() const { return error_; }

 private:
  bool take(std::string_view frame_header, std::string_view payload, std::deque<std::string>& out);

  std::string pending_;  // an incomplete frame (header and payload so far)
  std::string error_;
};

// The raw form (TTY containers): bytes cut after each "\n".
class LineSplitter {
 public:
  void feed(std::string_view bytes, std::deque<std::string>& out);
  // Bytes after the last "\n", if any (the end of a stream whose last line has none).
  std::optional<std::string> flush();

 private:
  std::string pending_;
};

}  // namespace quillon::docker
