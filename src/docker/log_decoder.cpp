#include "docker/log_decoder.hpp"

#include <algorithm>

namespace quillon::docker {

namespace {
constexpr std::size_t kHeader = 8;

// Big-endian length from header bytes 4 to 7: 00 00 01 02 gives 258. The cast to unsigned char
// keeps bytes of 0x80 and above from sign-extending.
std::uint32_t payload_size(const char* header) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  return (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
}

constexpr unsigned char kStderr = static_cast<unsigned char>(FrameDecoder::Stream::Stderr);
constexpr unsigned char kSystemErr = static_cast<unsigned char>(FrameDecoder::Stream::SystemErr);
}  // namespace

// The header is complete: an unknown stream fails at once, an empty payload is its item.
bool FrameDecoder::start_frame(std::deque<std::string>& out) {
  header_have_ = 0;
  stream_ = static_cast<unsigned char>(header_[0]);
  remaining_ = payload_size(header_);
  if (stream_ > kSystemErr) {
    error_ = "invalid log frame header (stream byte " + std::to_string(stream_) + ")";
    return false;
  }
  if (remaining_ > 0) {
    in_payload_ = true;
    return true;
  }
  if (stream_ == kSystemErr) return end_frame();
  out.emplace_back();
  return true;
}

// A system-error frame is complete: its text (up to the piece limit) is the error.
bool FrameDecoder::end_frame() {
  in_payload_ = false;
  error_ = std::move(held_);
  held_.clear();
  while (!error_.empty() && (error_.back() == '\n' || error_.back() == '\r')) error_.pop_back();
  // A non-empty error_ is also the failed flag that feed() tests, so it must not stay empty here.
  if (error_.empty()) error_ = "the engine reported an error in the log stream";
  return false;
}

std::string_view leading_stamp(std::string_view text, std::size_t max) {
  const auto space = text.substr(0, max + 1).find(' ');
  if (space == std::string_view::npos || space == 0 || space + 1 > max) return {};
  return text.substr(0, space + 1);
}

// The held piece goes out; a later piece of the same payload starts with the stamp.
void FrameDecoder::put_piece(std::deque<std::string>& out) {
  if (repeat_stamp_ && !continued_) stamp_ = leading_stamp(held_, std::min(kMaxStamp, piece_limit_ / 2));
  continued_ = true;
  out.push_back(std::move(held_));
  held_ = stamp_;
}

bool FrameDecoder::feed(std::string_view bytes, std::deque<std::string>& out) {
  if (!error_.empty()) return false;
  while (!bytes.empty()) {
    if (!in_payload_) {
      // A whole frame of at most one piece straight from the bytes.
      if (header_have_ == 0 && bytes.size() >= kHeader) {
        const auto stream = static_cast<unsigned char>(bytes[0]);
        const std::size_t size = payload_size(bytes.data());
        if (stream <= kStderr && size <= piece_limit_ && bytes.size() - kHeader >= size) {
          out.emplace_back(bytes.substr(kHeader, size));
          bytes.remove_prefix(kHeader + size);
          continue;
        }
      }
      const std::size_t n = std::min(kHeader - header_have_, bytes.size());
      bytes.copy(header_ + header_have_, n);
      header_have_ += n;
      bytes.remove_prefix(n);
      if (header_have_ < kHeader) return true;
      if (!start_frame(out)) return false;
      continue;
    }

    if (stream_ == kSystemErr) {
      const std::size_t n = std::min<std::size_t>(remaining_, bytes.size());
      const std::size_t room = piece_limit_ - std::min(piece_limit_, held_.size());
      held_.append(bytes.substr(0, std::min(n, room)));
      remaining_ -= static_cast<std::uint32_t>(n);
      bytes.remove_prefix(n);
      if (remaining_ == 0) return end_frame();
      continue;
    }

    // Payload bytes up to the piece limit; at the limit one byte more, to see whether the
    // frame ends in "\n" right after it.
    const std::size_t room = held_.size() < piece_limit_ ? piece_limit_ - held_.size() : 1;
    const std::size_t n = std::min({static_cast<std::size_t>(remaining_), bytes.size(), room});
    held_.append(bytes.substr(0, n));
    remaining_ -= static_cast<std::uint32_t>(n);
    bytes.remove_prefix(n);
    if (remaining_ == 0) {
      in_payload_ = false;
      if (held_.size() > piece_limit_ && held_.back() != '\n') {
        const char last = held_.back();
        held_.pop_back();
        put_piece(out);
        held_.push_back(last);
      }
      out.push_back(std::move(held_));
      held_.clear();
      continued_ = false;
      stamp_.clear();
    } else if (held_.size() == piece_limit_ && remaining_ > 1) {
      put_piece(out);
    }
  }
  return true;
}

void LineSplitter::feed(std::string_view bytes, std::deque<std::string>& out) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      // pending_ never contains a newline, so only new bytes need searching.
      pending_.append(bytes);
      return;
    }
    if (pending_.empty()) {
      out.emplace_back(bytes.substr(0, nl + 1));
    } else {
      pending_.append(bytes.substr(0, nl + 1));
      out.push_back(std::move(pending_));
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

// Meant for the end of the stream: a last line without a newline comes out once, then nullopt.
std::optional<std::string> LineSplitter::flush() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace quillon::docker
