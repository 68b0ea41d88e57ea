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
//
// Each frame's payload is one item, except that a payload longer than the piece limit is
// handed on in pieces of the limit as its bytes arrive (a final "\n" is not counted, as
// for lines of the raw form). The decoder holds at most one piece and one header, whatever
// size a header announces; the pieces are the same however the stream is cut.
//
// With `repeat_stamp`, each later piece of a payload starts with the payload's first word and
// its space (the time stamp, in a log read with time stamps), as the engine stamps each piece
// of a long line it cuts itself; pieces then hold that much less of the payload. A first word
// longer than kMaxStamp bytes, or than half the limit, is not repeated.
class FrameDecoder {
 public:
  enum class Stream : std::uint8_t { Stdin = 0, Stdout = 1, Stderr = 2, SystemErr = 3 };
  static constexpr std::size_t kDefaultPieceLimit = 1024 * 1024;
  static constexpr std::size_t kMaxStamp = 40;

  explicit FrameDecoder(std::size_t piece_limit = kDefaultPieceLimit, bool repeat_stamp = false)
      : piece_limit_(piece_limit ? piece_limit : 1), repeat_stamp_(repeat_stamp) {}

  // Appends every item completed by `bytes` to `out`. Returns false (and takes nothing
  // more) at a system-error frame or an unknown stream byte; the reason is in error().
  bool feed(std::string_view bytes, std::deque<std::string>& out);
  // True when the bytes so far end inside a frame.
  bool mid_frame() const { return header_have_ > 0 || in_payload_; }
  const std::string& error() const { return error_; }
  // Bytes held for items not yet complete (at most a piece and its final byte).
  std::size_t held() const { return held_.size(); }

 private:
  bool start_frame(std::deque<std::string>& out);
  bool end_frame();
  void put_piece(std::deque<std::string>& out);

  std::size_t piece_limit_;
  bool repeat_stamp_;
  bool continued_ = false;  // a piece of the current payload is out
  std::string stamp_;       // what each later piece of the current payload starts with
  char header_[8] = {};
  std::size_t header_have_ = 0;
  bool in_payload_ = false;
  unsigned char stream_ = 0;
  std::uint32_t remaining_ = 0;  // payload bytes of the current frame still to come
  std::string held_;             // payload bytes of the current piece (or error text)
  std::string error_;
};

// The first word of `text` and its space, if it is at most `max` bytes long; else nothing.
std::string_view leading_stamp(std::string_view text, std::size_t max);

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
