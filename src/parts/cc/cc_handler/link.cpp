// The command-and-control link: one WebSocket to the cloud's queue consumer, kept alive
// by three tasks sharing the socket cell and the lost-ping counter.
// Lock order everywhere: connection-mode cell -> socket cell -> lost-ping counter.
#include <chrono>
#include <cstdint>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "log/log.hpp"
#include "net/frame_pump.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "runtime/runtime.hpp"
#include "runtime/supervise.hpp"
#include "runtime/timers.hpp"
#include "runtime/wait_list.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc::cc_handler {
namespace {
using namespace std::chrono_literals;

constexpr auto kPingPeriod = 2s;
constexpr std::uint16_t kLostPingLimit = 3;
constexpr auto kConnectionCheckPeriod = 2s;
constexpr auto kMessagePause = 100ms;
constexpr std::size_t kSubscriptionLength = 10;
// A ping is one write, which fails after 30 s.
constexpr auto kPingAllowance = std::chrono::seconds(30) + kBeatSlack;
static_assert(kModeHoldAllowance > deploy::kNoProgressLimit + deploy::kProgressReportPeriod,
              "a deployment holds the mode cell while it runs");

using SocketCell = runtime::Shared<std::shared_ptr<net::WebSocket>>;
using PingCounter = runtime::Shared<std::uint16_t>;

struct Link {
  ModeCell mode;
  SocketCell socket = runtime::make_shared_locked<std::shared_ptr<net::WebSocket>>();
  PingCounter lost_pings = runtime::make_shared_locked<std::uint16_t>(std::uint16_t{0});
  channel_manager::SharedChannelManager channel_manager;
  ProgramLogsFlag program_logs_flag;
  // Notified whenever the socket cell gets a new socket or is emptied.
  runtime::WaitList socket_changed;
};

void drop(Link& link, std::shared_ptr<net::WebSocket>& socket) {
  if (socket) socket->close();
  socket.reset();
  link.socket_changed.notify_all();
}

// A command message arriving counts as an answer to the pings sent meanwhile: the peer's
// pongs queue up behind a message of many megabytes, which a slow link takes longer than
// the four ping periods to deliver.
// Its rounds are the command link's heartbeat.
Task<void> ping_task(std::shared_ptr<Link> link) {
  auto heartbeat = command_link_heartbeat();
  std::weak_ptr<net::WebSocket> watched;
  std::uint64_t received = 0;
  for (;;) {
    heartbeat->beat(kPingPeriod + kBeatSlack);
    co_await runtime::sleep_for(kPingPeriod);
    heartbeat->beat_waiting(kModeHoldAllowance);
    auto mode = co_await link->mode->lock();
    if (*mode == ConnectionMode::Autonomous) continue;
    auto socket = co_await link->socket->lock();
    auto lost = co_await link->lost_pings->lock();
    if (!*socket) continue;
    heartbeat->beat(kPingAllowance);
    const std::uint64_t now_received = (*socket)->bytes_received();
    if (watched.lock() == *socket && now_received != received) *lost = 0;
    watched = *socket;
    received = now_received;
    auto sent = co_await (*socket)->send_ping();
    if (sent) {
      *lost = static_cast<std::uint16_t>(*lost + 1);
      if (*lost > kLostPingLimit) {
        log::info(kTarget, "Maximum pings of {} lost", kLostPingLimit);
        drop(*link, *socket);
      }
    } else {
      log::info(kTarget, "Could not send a ping: {}", sent.error());
      drop(*link, *socket);
    }
  }
}

Task<void> connection_task(std::shared_ptr<Link> link) {
  for (;;) {
    {
      auto mode = co_await link->mode->lock();
      if (*mode != ConnectionMode::Autonomous) {
        auto socket = co_await link->socket->lock();
        if (!*socket) {
          log::info(kTarget, "Reconnecting");
          auto creds = co_await authenticate_to_cloud();
          if (!creds) {
            log::error(kTarget, "Cannot connect to API to open command and control link.");
          } else {
            log::info(kTarget, "Connecting to command and control channel {} at {}", creds->channel,
                      net::queue_consumer_base_url());
            auto ws = co_await create_web_socket_client(std::move(*creds));
            if (ws) {
              *socket = std::move(ws);
              link->socket_changed.notify_all();
              auto lost = co_await link->lost_pings->lock();
              *lost = 0;
            }
          }
        }
      }
    }
    co_await runtime::sleep_for(kConnectionCheckPeriod);
  }
}

// What one frame from the queue does; runs with the mode and socket locks held.
Task<void> apply_frame(Link& link, const std::shared_ptr<net::WebSocket>& socket, net::Frame frame) {
  switch (frame.kind) {
    case net::FrameKind::Text:
      // Handled completely, acknowledgement included, while both locks are held.
      co_await pre_prepare_message_proc(std::move(frame.data), socket, link.channel_manager, link.program_logs_flag);
      break;
    case net::FrameKind::Pong: {
      auto lost = co_await link.lost_pings->lock();
      *lost = 0;
      break;
    }
    case net::FrameKind::TooLarge:
      // A message beyond the size limit: the socket has closed itself, the next ping
      // fails and a new connection follows. The message is not acknowledged.
      log::error(kTarget, "Command and control message refused: {}", frame.data);
      break;
    default:
      // Other frames (binary, ping, close). Read errors never get here: the pump drops
      // them and a dead link shows in the pings.
      break;
  }
}

// The message task sleeps until the socket in the cell has a frame, or the mode or the
// socket cell changes; then one round: lock the mode, then the socket, and take at most
// one frame. A pump (net::FramePump) waits on the socket's frames without any lock and
// holds each until a round takes it, so nothing is taken while autonomous or without the
// locks, and the next frame is taken only after the previous one has been handled and
// acknowledged. A round that takes a frame starts at least the message-task pause after
// the end of the previous round that took one (its handler included): a peer flooding the
// queue gets a frame handled 100 ms after the last one was done with, while a lone command
// on a quiet link is taken as soon as it arrives, and a quiet link costs no timer.
Task<void> message_task(std::shared_ptr<Link> link) {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  auto ex = co_await asio::this_coro::executor;
  auto delivered = std::make_shared<runtime::WaitList>();
  std::optional<net::FramePump> pump;
  Clock::time_point not_before{};  // no frame taken yet
  for (;;) {
    // Epochs first: a change or a frame during the round below still wakes the wait.
    auto mode_epoch = link->mode->change_epoch();
    auto socket_epoch = link->socket_changed.epoch();
    auto delivered_epoch = delivered->epoch();
    bool online = false;
    bool took = false;
    {
      auto mode = co_await link->mode->lock();
      online = *mode != ConnectionMode::Autonomous;
      if (online) {
        auto socket = co_await link->socket->lock();
        if (!*socket) {
          pump.reset();  // the dropped socket's last frames go with it
        } else {
          if (!pump || !pump->reads(*socket)) pump.emplace(ex, *socket, delivered);
          if (auto frame = pump->take()) {
            took = true;
            co_await apply_frame(*link, *socket, std::move(*frame));
          }
        }
      }
    }
    // The pause counts from the end of the round that took a frame (its handler, a whole
    // deployment perhaps, included).
    if (took) not_before = Clock::now() + kMessagePause;
    if (!online) {
      // Autonomous: a socket left in the cell is left alone until the mode changes.
      co_await link->mode->wait_change(mode_epoch);
    } else {
      co_await (delivered->wait(delivered_epoch) || link->mode->wait_change(mode_epoch) ||
                link->socket_changed.wait(socket_epoch));
    }
    if (auto left = not_before - Clock::now(); left > Clock::duration::zero()) co_await runtime::sleep_for(left);
  }
}
}  // namespace

std::shared_ptr<runtime::Heartbeat> command_link_heartbeat() {
  static const auto beat = runtime::process_heartbeats()->add("the command link", kModeHoldAllowance);
  return beat;
}

std::string consumer_url(const std::string& base, const ApiSocketCreds& creds, const std::string& subscription) {
  return fmt::format("{}/{}/{}?subscriptionType=Key_Shared&receiverQueueSize=50&token={}", base, creds.channel,
                     subscription, net::form_urlencode(creds.token));
}

Task<std::shared_ptr<net::WebSocket>> create_web_socket_client(ApiSocketCreds creds) {
  std::string url = consumer_url(net::queue_consumer_base_url(), creds, util::random_token(kSubscriptionLength));
  net::WebSocketLimits limits;
  limits.max_message = net::kCommandMessageLimit;
  auto ws = co_await net::WebSocket::connect(std::move(url), limits);
  if (!ws) {
    log::error(kTarget, "Could not create web socket connection: {}", ws.error());
    co_return nullptr;
  }
  log::info(kTarget, "Websocket connection created successfully");
  co_return std::move(*ws);
}

Task<void> start_queue_worker_loop(ModeCell mode, channel_manager::SharedChannelManager channel_manager,
                                   ProgramLogsFlag program_logs_flag) {
  auto ex = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>();
  link->mode = std::move(mode);
  link->channel_manager = std::move(channel_manager);
  link->program_logs_flag = std::move(program_logs_flag);
  // Each is started again after a back-off should it ever end; the link's state stays.
  runtime::spawn_supervised(
      ex, "The command link's ping task", [link] { return ping_task(link); }, std::string(kTarget));
  runtime::spawn_supervised(
      ex, "The command link's connection task", [link] { return connection_task(link); }, std::string(kTarget));
  runtime::spawn_supervised(
      ex, "The command link's message task", [link] { return message_task(link); }, std::string(kTarget));
}

}  // namespace quillon::parts::cc::cc_handler
