#pragma once
// One task per WebSocket that waits on its frames without holding any lock (the WebSocket
// queues frames on its own) and hands them over one at a time: the pump keeps a frame in
// its slot until the consumer takes it, under whatever locks the consumer needs, and only
// then waits for the next one. Nothing wakes while the socket is quiet.
//
// Read errors are dropped (the stream's End follows); the pump ends at End. Destroying
// the pump stops its task, which lets go of the WebSocket.
#include <memory>
#include <optional>

#include "net/websocket.hpp"
#include "runtime/runtime.hpp"
#include "runtime/wait_list.hpp"

namespace quillon::net {

class FramePump {
 public:
  // Starts the pump's task on a strand of its own; `delivered` is notified each time a
  // frame is handed over.
  FramePump(asio::any_io_executor ex, std::shared_ptr<WebSocket> ws, std::shared_ptr<runtime::WaitList> delivered);
  ~FramePump();
  FramePump(FramePump&&) noexcept = default;
  FramePump& operator=(FramePump&&) noexcept;
  FramePump(const FramePump&) = delete;
  FramePump& operator=(const FramePump&) = delete;

  // Whether this pump reads `ws` (by ownership: a later socket at a freed one's address is
  // another socket).
  bool reads(const std::shared_ptr<WebSocket>& ws) const { return !ws_.owner_before(ws) && !ws.owner_before(ws_); }
  // The handed-over frame, if there is one; the pump then waits for the next.
  std::optional<Frame> take();

  class Slot;

 private:
  std::weak_ptr<WebSocket> ws_;
  std::shared_ptr<Slot> slot_;
  runtime::TaskHandle task_;
};

}  // namespace quillon::net
