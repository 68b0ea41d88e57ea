#pragma once
// WebSocket client for ws:// and wss:// URLs. One reader runs per connection and queues
// every frame it sees (text, binary, ping, pong, close); next_frame() waits on that
// queue with a time window, so a window that passes never harms the stream. The peer's
// pings are answered while the reader reads.
//
// Nothing the peer does can hold the agent or its memory for long (WebSocketLimits):
// - the opening (TCP, TLS, upgrade) is given up after `open`;
// - a write (one frame or a ping) that has not finished after `write` fails with
//   kWriteTimedOut, and the connection is closed: a write cannot be stopped half-way
//   without ending the stream, and a peer that stops reading is of no use any more;
// - a message longer than `max_message` is not read on: it is reported as one TooLarge
//   frame (its text says why) and the connection is closed, so no later frame can be
//   mistaken for a part of it;
// - the reader pauses while the queued frames hold `read_ahead` bytes or more (each
//   frame counted with a fixed overhead, so empty frames count too).
//
// Dropping the last reference closes the connection and ends the reader.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::net {

enum class FrameKind {
  None,  // nothing arrived within the window
  Text,
  Binary,
  Ping,
  Pong,
  Close,     // the peer sent a close frame (`data`: its reason); End follows
  End,       // the stream has ended (connection closed); every later wait gives End too
  Error,     // the stream failed; `data` holds the error text; later waits give End
  TooLarge,  // a message longer than the limit arrived (`data`: the text); End follows
};

struct Frame {
  FrameKind kind = FrameKind::None;
  std::string data;
};

struct WebSocketLimits {
  // A peer that accepts the connection and stays silent is given up after this long.
  std::chrono::milliseconds open{30'000};
  // A write still unfinished after this long fails and closes the connection.
  std::chrono::milliseconds write{30'000};
  // Longest message taken from the peer. Channel answers are a few KB; commands carry
  // Base64 icons and take their own, larger limit (kCommandMessageLimit).
  std::size_t max_message = 1024 * 1024;
  // Bytes of frames read ahead of the consumer (payload plus kFrameOverhead per frame).
  std::size_t read_ahead = 1024 * 1024;
};

// Longest command message: a deployment carries its app icon (a Base64 picture) inside the
// Base64 envelope, so a 1 MB picture makes a 2.4 MB message; 64 MiB leaves room for the
// largest pictures a web page would show and stays within a small device's memory.
inline constexpr std::size_t kCommandMessageLimit = 64 * 1024 * 1024;

// What a queued frame costs the read-ahead budget beyond its payload.
inline constexpr std::size_t kFrameOverhead = 64;

// The error text of a write that did not finish within the write limit.
inline constexpr std::string_view kWriteTimedOut = "the write did not finish in time; the connection is closed";

class WebSocket {
 public:
  // Connects to the URL unchanged (query kept): resolves the host, tries the addresses
  // in order (default ports 80/443), TLS with verification and SNI for wss, then the
  // opening handshake, each within `limits.open`. The error is the client's readable text.
  static Task<Expected<std::shared_ptr<WebSocket>, std::string>> connect(std::string url, WebSocketLimits limits = {});

  virtual ~WebSocket() = default;
  // Writes one text frame; waits until written. Writes are serialised internally. Once the
  // stream has ended or failed, or after close(), every send fails. A frame not written
  // within the write limit fails with kWriteTimedOut and closes the connection.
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
  // Frames read ahead and not taken yet (for tests and diagnostics).
  virtual std::size_t queued_frames() const = 0;
  // Message bytes read from the peer so far (any thread): a long message on its way is a
  // sign of life even though the peer's pongs queue up behind it.
  virtual std::uint64_t bytes_received() const = 0;
};

}  // namespace quillon::net
