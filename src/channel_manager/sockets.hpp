#pragma once
// One open program channel and the task that owns it.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "channel_manager/manager.hpp"
#include "net/websocket.hpp"
#include "runtime/wait_list.hpp"
#include "util/rate.hpp"

namespace quillon::channel_manager {

// The channel's connection, the program whose logs it carries, and the keep-alive pings
// sent since the cloud last sent anything. One owner task, on a strand of its own, does
// everything on the connection: it writes what the senders and the keep-alive hand it, in
// the order they handed it (a queue bounded in bytes), and it reads what the cloud sends.
// Others never hold the connection; they wait for the outcome of what they handed over.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  // Takes an open WebSocket; the owner's strand is made on `ex`'s io_context; start() runs
  // the owner.
  Socket(asio::any_io_executor ex, std::shared_ptr<net::WebSocket> ws, std::string channel_name, std::string program_id,
         std::shared_ptr<ChannelEvents> events, util::MinimumRate write_rate = {});
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Starts the owner task (spawn_channel_task). Once only.
  void start();

  const std::string& program_id() const { return program_id_; }
  const std::string& channel_name() const { return channel_name_; }
  std::uint16_t pings_in_flight() const { return pings_in_flight_.load(std::memory_order_acquire); }
  // How many frames the owner has taken from the cloud (the keep-alive tells by it whether
  // the cloud answered while it pinged).
  std::uint64_t answers() const { return answers_.load(std::memory_order_acquire); }
  // True once the owner has ended (connection ended, failed, or stop()).
  bool ended() const { return ended_.load(std::memory_order_acquire); }

  // Writes `messages` as text frames in chunks of `chunk`, pausing `pause` after each chunk
  // written, and waits for the outcome. The whole run must keep up the minimum rate
  // (`write_rate`); a run that falls below it closes the connection and fails. A caller that
  // stops waiting (cancelled) leaves the frame being written whole, and nothing more of its
  // messages is written.
  Task<Status> write(std::vector<std::string> messages, std::size_t chunk = 100,
                     std::chrono::milliseconds pause = std::chrono::milliseconds(0));
  // Writes a ping frame with an empty payload after what was handed over before it; fails
  // when it is not written within `limit`.
  Task<Status> ping(std::chrono::milliseconds limit);
  // Sets the ping count to `value` unless the cloud sent a frame since answers() was
  // `answers_seen` (then the frame's reset stands). Runs in order with the owner's reads.
  Task<void> count_ping(std::uint64_t answers_seen, std::uint16_t value);
  // Reports the channel lost (the events' channel_lost); the owner does so itself when it ends.
  void report_lost();
  // Closes the connection; the owner ends, and what is queued and handed over later fails.
  void stop();

  struct Job;

 private:
  static Task<void> run(std::shared_ptr<Socket> self);
  Task<void> write_loop();
  Task<void> read_loop();
  Task<Status> write_texts(Job& job);
  void enqueue(std::shared_ptr<Job> job);
  void hand_over(const std::shared_ptr<Job>& job);
  void finish(Job& job, Status outcome);
  void close_down();

  std::shared_ptr<net::WebSocket> ws_;
  const std::string channel_name_;
  const std::string program_id_;
  std::shared_ptr<ChannelEvents> events_;
  util::MinimumRate write_rate_;
  asio::any_io_executor strand_;

  // On the owner's strand only.
  std::deque<std::shared_ptr<Job>> queue_;
  std::size_t queued_bytes_ = 0;
  std::shared_ptr<Job> current_;
  bool stopping_ = false;
  runtime::WaitList wake_;

  std::atomic<std::uint16_t> pings_in_flight_{0};
  std::atomic<std::uint64_t> answers_{0};
  std::atomic<bool> ended_{false};
  std::atomic<bool> lost_reported_{false};  // by the owner's end
  std::atomic<bool> started_{false};
};

// The channel type the agent admits.
inline constexpr std::string_view kProgramLogChannelType = "program-log-channel";

// The most channels the agent keeps open. One channel carries one program's logs, and an
// edge device runs a few dozen programs at most (each a container with its own bundle);
// the limit sits well above that and keeps a cloud that grants thousands of channels from
// using up the agent's descriptors. When the map is full, a channel whose grant the latest
// list no longer holds makes room; without one, a new name is refused with
// channel_limit_reached().
inline constexpr std::size_t kMaxManagedChannels = 256;
ChannelProviderErr channel_limit_reached();

// What one channel's write queue may hold: the tailer hands over one batch at a time (at most
// 4 MiB of messages and one message of under 1 MiB more) and waits for it, the deployment's
// marker line is one short message, pings are empty; 16 MiB is well above that.
inline constexpr std::size_t kWriteQueueBytes = 16 * 1024 * 1024;
// What a queued message or ping costs beyond its text.
inline constexpr std::size_t kJobOverhead = 64;

// Opens the channel's WebSocket (URL unchanged; TLS verified for wss);
// WebSocketConnErr with the client's text on failure.
Task<ChannelResult<std::shared_ptr<net::WebSocket>>> get_web_socket(std::string url, net::WebSocketLimits limits = {});

}  // namespace quillon::channel_manager
