#pragma once
// WebSocket client for ws:// and wss:// URLs. One reader runs per connection and queues
// every frame it sees (text, binary, ping, pong, close); next_frame() waits on that
// queue with a time window, so a window that passes never harms the stream. The peer's
// pings are answered while the reader reads; the reader pauses while 64 frames wait
// untaken. Messages of up to 64 MB are accepted.
//
// Dropping the last reference closes the connection and ends the reader.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::net {

enum class FrameKind {
  None,    // nothing arrived within the window
  Text,
  Binary,
  Ping,
  Pong,
  Close,   // the peer sent a close frame (`data`: its reason); End follows
  End,     // the stream has ended (connection closed); every later wait gives End too
  Error,   // the stream failed; `data` holds the error text; later waits give End
};

struct Frame {
  FrameKind kind = FrameKind::None;
  std::string data;
};

class WebSocket {
 public:
  // Connects to the URL unchanged (query kept): resolves the host, tries the addresses
  // in order (default ports 80/443), TLS with verification and SNI for wss, then the
  // opening handshake, each within `open_limit`. The error is the client's readable text.
  static Task<Expected<std::shared_ptr<WebSocket>, std::string>> connect(
      std::string url, std::chrono::milliseconds open_limit = kDefaultOpenLimit);
  // A peer that accepts the connection and stays silent is given up after this long.
  static constexpr std::chrono::milliseconds kDefaultOpenLimit{30'000};

  virtual ~WebSocket() = default;
  // Writes one text frame; waits until written. Writes are serialised internally. Once the
  // stream has ended or failed, or after close(), every send fails.
  virtual Task<Status> send_text(std::string text) = 0;
  // Writes several text frames back to back, then returns (stops at the first failure).
  virtual Task<Status> send_texts(const std::vector<std::string>& texts) = 0;
  // Writes a ping frame with an empty payload.
  virtual Task<Status> send_ping() = 0;
  // Waits up to `window` for the next frame.
  virtual Task<Frame> next_frame(std::chrono::milliseconds window) = 0;
  // Closes the connection (no closing handshake); idempotent. Later sends fail and
  // next_frame() gives End once the frames already queued are taken.
  virtual void close() = 0;
};

}  // namespace quillon::net
