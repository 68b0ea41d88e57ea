// The program-logs task and its per-program tasks.
#include "parts/cc/program_logs/program_logs.hpp"

#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "docker/client.hpp"
#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "runtime/runtime.hpp"
#include "runtime/supervise.hpp"
#include "runtime/timers.hpp"

namespace quillon::parts::cc::program_logs {

namespace {

using Clock = std::chrono::steady_clock;

// A tailer retried while its container restarts: 5 s, doubled up to 60 s; a tailer that
// kept going this long counts as a successful start.
constexpr auto kRetryFirst = std::chrono::seconds(5);
constexpr auto kRetryMost = std::chrono::seconds(60);
constexpr auto kTailerSettled = std::chrono::seconds(60);

// Whether a tailer that ended should be tried again: its container is restarting or runs
// (again), or the engine could not be asked (a transport failure, not an answer).
Task<bool> worth_another_tailer(const std::string& program_id) {
  auto client = docker::Client::from_env();
  if (!client) co_return false;
  auto info = co_await (*client)->inspect_container(program_id);
  if (!info) co_return info.error().status == 0 && !info.error().in_stream;
  co_return info->restarting || info->running;
}

// Waits for the signal: true when it asks to stop, false when its sender is gone.
Task<bool> shutdown_requested(ShutdownReceiver& shutdown) {
  bool requested = false;
  // A change to false does not end the wait. With the values false, then true, the loop runs twice
  // and returns true; if the sender goes away first, it returns false.
  while (!requested) {
    bool sender_alive = co_await shutdown.changed();
    if (!sender_alive) break;
    requested = shutdown.borrow();
  }
  co_return requested;
}

// Container names as the program ids they stand for (leading "/" removed; first name).
std::set<std::string> container_names(const std::vector<docker::ContainerSummary>& containers) {
  std::set<std::string> names;
  for (const auto& c : containers) {
    // front() on an empty list would be undefined behaviour, so a container without names is
    // skipped.
    if (c.names.empty()) continue;
    std::string_view name = c.names.front();
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    // "/web" is stored as "web", the form compared with the program ids later.
    names.emplace(name);
  }
  return names;
}

// Starts the per-program tasks; false when the task has to end here.
Task<bool> start_tailers(ShutdownReceiver& shutdown, channel_manager::SharedChannelManager channel_manager,
                         const StartedCallback& on_started) {
  auto client = docker::Client::from_env();
  if (!client) co_return false;
  auto containers = co_await (*client)->list_containers(true);
  if (!containers) co_return false;
  auto names = container_names(*containers);

  auto api = api::AgentApi::create();
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get remote state, so didn't start program logging.");
    co_return false;
  }
  auto ex = co_await asio::this_coro::executor;
  std::set<std::string> started;  // an id listed twice still gets one tailer
  for (const auto& program : *programs) {
    if (!names.contains(program.id) || !started.insert(program.id).second) continue;
    runtime::spawn(ex, program_log_task(program.id, channel_manager, shutdown), std::string(kTarget));
  }
  if (on_started) on_started();
  co_return true;
}

}  // namespace

Task<void> program_log_task(std::string program_id, channel_manager::SharedChannelManager channel_manager,
                            ShutdownReceiver shutdown) {
  using namespace asio::experimental::awaitable_operators;
  auto waiting = [](ShutdownReceiver& shutdown) -> Task<void> { co_await shutdown.changed(); };
  runtime::Backoff backoff(kRetryFirst, kRetryMost);
  for (;;) {
    const auto began = Clock::now();
    auto first = co_await (tail_logs(program_id, channel_manager) || waiting(shutdown));
    if (first.index() == 1) break;
    if (Clock::now() - began >= kTailerSettled) backoff.reset();
    auto worth = co_await (worth_another_tailer(program_id) || waiting(shutdown));
    if (worth.index() == 1) break;
    if (!std::get<0>(worth)) co_return;
    const auto delay = backoff.next();
    log::debug(kTarget, "The log of program {} is followed again in {} s.", program_id,
               std::chrono::duration_cast<std::chrono::seconds>(delay).count());
    auto slept = co_await (runtime::sleep_for(delay) || waiting(shutdown));
    if (slept.index() == 1) break;
  }
  if (shutdown.borrow()) log::debug(kTarget, "Cancellation signal received for program logs.");
}

Task<void> start_program_logs(ShutdownReceiver shutdown, channel_manager::SharedChannelManager channel_manager,
                              StartedCallback on_started) {
  using namespace asio::experimental::awaitable_operators;
  log::info(kTarget, "Starting fetching and sending program logs for any active program channels.");
  // The start-up requests are abandoned, too, when the signal comes while they run.
  auto first = co_await (start_tailers(shutdown, channel_manager, on_started) || shutdown_requested(shutdown));
  bool requested;
  if (first.index() == 0) {
    if (!std::get<0>(first)) co_return;
    requested = co_await shutdown_requested(shutdown);
  } else {
    requested = std::get<1>(first);
  }
  if (requested) log::debug(kTarget, "Shutdown signal received for program logs, exiting.");
  log::info(kTarget, "Stopped fetching and sending program logs.");
}

}  // namespace quillon::parts::cc::program_logs

namespace quillon::parts::cc::cc_handler {

Task<void> send_program_logs(program_logs::ShutdownReceiver shutdown,
                             channel_manager::SharedChannelManager channel_manager,
                             program_logs::StartedCallback on_started) {
  co_await program_logs::start_program_logs(std::move(shutdown), std::move(channel_manager), std::move(on_started));
}

}  // namespace quillon::parts::cc::cc_handler
