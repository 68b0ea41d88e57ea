#pragma once
// What the channels tell the log shipping about themselves, and the one way their
// long-lived tasks start.
#include <functional>
#include <string>

#include "runtime/asio.hpp"

namespace quillon::channel_manager {

// Observer of the channels, given to the manager when it is built. The calls come from the
// channels' own tasks, on any thread, and must not wait (a few file operations at most).
struct ChannelEvents {
  virtual ~ChannelEvents() = default;
  // What was written to the program's channel may not have arrived: the channel was removed
  // or replaced, a write to it failed, its owner ended, or it left pings unanswered.
  virtual void channel_lost(const std::string& program_id) = 0;
  // The cloud sent a text, binary, ping or pong frame on the program's channel: what was
  // written before it has arrived. (A close frame proves nothing and is not reported.)
  virtual void channel_answered(const std::string& program_id) = 0;
};

// Starts one of the channels' long-lived tasks (a channel's owner, the keep-alive, the
// refresh) on a strand of its own; `factory` makes the task. An exception escaping it is
// logged under `name`.
void spawn_channel_task(asio::any_io_executor ex, std::string name, std::function<Task<void>()> factory);

}  // namespace quillon::channel_manager
