#include "docker/log_decoder.hpp"

#include <algorithm>

namespace quillon::docker {

namespace {
constexpr std::size_t kHeader = 8;

std::uint32_t payload_size(std::string_view header) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(header[i])); };
  return (b(4) << 24) | (b(5) << 16) | (b(6) << 8) | b(7);
}
}  // namespace

bool FrameDecoder::take(std::string_view header, std::string_view payload, std::deque<std::string>& out) {
  auto stream = static_cast<unsigned char>(header[0]);
  switch (stream) {
    case static_cast<unsigned char>(Stream::Stdin):
    case static_cast<unsigned char>(Stream::Stdout):
    case static_cast<unsigned char>(Stream::Stderr):
      out.emplace_back(payload);
      return true;
    case static_cast<unsigned char>(Stream::SystemErr):
      error_ = std::string(payload);
      while (!error_.empty() && (error_.back() == '\n' || error_.back() == '\r')) error_.pop_back();
      if (error_.empty()) error_ = "the engine reported an error in the log stream";
      return false;
    default:
      error_ = "invalid log frame header (stream byte " + std::to_string(stream) + ")";
      return false;
  }
}

bool FrameDecoder::feed(std::string_view bytes, std::deque<std::string>& out) {
  if (!error_.empty()) return false;
  // Finish the frame left over from the previous piece.
  if (!pending_.empty()) {
    if (pending_.size() < kHeader) {
      std::size_t n = std::min(kHeader - pending_.size(), bytes.size());
      pending_.append(bytes.substr(0, n));
      bytes.remove_prefix(n);
      if (pending_.size() < kHeader) return true;
    }
    std::size_t total = kHeader + payload_size(pending_);
    std::size_t n = std::min(total - pending_.size(), bytes.size());
    pending_.append(bytes.substr(0, n));
    bytes.remove_prefix(n);
    if (pending_.size() < total) return true;
    std::string frame = std::move(pending_);
    pending_.clear();
    std::string_view f(frame);
    if (!take(f.substr(0, kHeader), f.substr(kHeader), out)) return false;
  }
  // Whole frames straight from the piece.
  while (bytes.size() >= kHeader) {
    std::size_t total = kHeader + payload_size(bytes);
    if (bytes.size() < total) break;
    if (!take(bytes.substr(0, kHeader), bytes.substr(kHeader, total - kHeader), out)) return false;
    bytes.remove_prefix(total);
  }
  pending_.assign(bytes);
  return true;
}

void LineSplitter::feed(std::string_view bytes, std::deque<std::string>& out) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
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

std::optional<std::string> LineSplitter::flush() {
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace quillon::docker
