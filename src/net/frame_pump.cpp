/*
 * Moves frames from a WebSocket to a consumer through a slot that holds one frame. The pump task
 * puts a frame, notifies `delivered`, and reads no further until take() has emptied the slot. Task
 * and FramePump share the slot, so it outlives whichever ends first.
 */
#include "net/frame_pump.hpp"

#include <chrono>
#include <mutex>

namespace quillon::net {

// One frame handed from the pump to its consumer; the pump waits until it is taken.
class FramePump::Slot {
 public:
  // Overwrites what the slot holds; the pump waits in wait_taken() after each put so that no frame
  // is lost this way.
  void put(Frame f) {
    std::lock_guard lk(m_);
    frame_ = std::move(f);
  }
  std::optional<Frame> take() {
    std::optional<Frame> out;
    {
      std::lock_guard lk(m_);
      out.swap(frame_);
    }
    if (out) taken_.notify_all();
    return out;
  }
  Task<void> wait_taken() {
    for (;;) {
      // Read before the slot is checked, so that a take() between the check and the wait is not
      // missed.
      auto epoch = taken_.epoch();
      {
        std::lock_guard lk(m_);
        if (!frame_) co_return;
      }
      co_await taken_.wait(epoch);
    }
  }

 private:
  std::mutex m_;
  std::optional<Frame> frame_;
  runtime::WaitList taken_;
};

namespace {

// A window long enough that a quiet socket costs no wake-up worth counting.
constexpr auto kPumpWindow = std::chrono::hours(1);

Task<void> pump_frames(std::shared_ptr<WebSocket> ws, std::shared_ptr<FramePump::Slot> slot,
                       std::shared_ptr<runtime::WaitList> delivered) {
  auto cancelled = [](const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; };
  for (;;) {
    Frame frame = co_await ws->next_frame(kPumpWindow);
    // A pump cancelled during the read ends here, without handing over the frame.
    if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    switch (frame.kind) {
      case FrameKind::None:   // the window passed
      case FrameKind::Error:  // read errors are dropped; End follows
        continue;
      case FrameKind::End:
        co_return;
      default:
        break;
    }
    // The frame goes in before the notification, so a consumer woken by it finds the frame.
    slot->put(std::move(frame));
    delivered->notify_all();
    co_await slot->wait_taken();
  }
}

}  // namespace

FramePump::FramePump(asio::any_io_executor ex, std::shared_ptr<WebSocket> ws,
                     std::shared_ptr<runtime::WaitList> delivered)
    : ws_(ws), slot_(std::make_shared<Slot>()) {
  task_ = runtime::spawn_with_handle(std::move(ex), pump_frames(std::move(ws), slot_, std::move(delivered)));
}

FramePump::~FramePump() {
  if (task_.valid()) task_.abort();
}

FramePump& FramePump::operator=(FramePump&& o) noexcept {
  if (this != &o) {
    // The replaced pump's task is stopped before its handle is overwritten, as the destructor
    // would do.
    if (task_.valid()) task_.abort();
    ws_ = std::move(o.ws_);
    slot_ = std::move(o.slot_);
    task_ = std::move(o.task_);
  }
  return *this;
}

// A moved-from pump has no slot and gives nothing.
std::optional<Frame> FramePump::take() { return slot_ ? slot_->take() : std::nullopt; }

}  // namespace quillon::net
