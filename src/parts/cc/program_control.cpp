// Program control: "request:stop-program", "request:start-program" and
// "request:remove-program". Each acts on the program's container through the container
// manager; none answers the cloud directly.
#include "docker/client.hpp"
#include "log/log.hpp"
#include "parts/cc/handlers.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "util/json.hpp"

namespace quillon::parts::cc {
namespace {
// Each handler runs the same three steps: read the program id, build a Docker manager, await one
// container operation with the logs flag passed through. The two helpers return nothing on
// failure, and the handler then ends early, so the container is touched only when both succeeded.
// A failure shows up in the log alone.
constexpr std::string_view kTarget = "quillon::parts::cc::program_control";

// `programId` of a StartProgramMessage / StopProgramMessage; other keys are ignored.
std::optional<std::string> program_id_of(const nlohmann::json& data) {
  // The detailed decoding error is dropped here; each caller logs its own message naming the
  // refused command.
  auto id = util::require_string(data, "programId");
  if (!id) return std::nullopt;
  return std::move(*id);
}

// Builds a new client and manager for every command, so commands share no Docker state. It logs
// its own failure, which is why callers return without another message.
std::optional<deploy::DockerManager> docker_manager() {
  auto client = docker::Client::from_env();
  if (!client) {
    log::error(kTarget, "Could not set up the Docker Engine client: {}", client.error());
    return std::nullopt;
  }
  return deploy::DockerManager(std::move(*client));
}
}  // namespace

Task<void> handle_stop_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag) {
  auto id = program_id_of(data);
  if (!id) {
    log::error(kTarget, "Got an advisory to stop a program but could not deserialize the request.");
    co_return;
  }
  log::info(kTarget, "Attempting to stop program '{}'.", *id);
  auto manager = docker_manager();
  if (!manager) co_return;
  // The manager lives in this coroutine's frame, so it outlasts the awaited call.
  co_await manager->stop_container(*id, program_logs_flag);
}

Task<void> handle_start_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag) {
  auto id = program_id_of(data);
  if (!id) {
    log::error(kTarget, "Got an advisory to start a program but could not deserialize the request.");
    co_return;
  }
  log::info(kTarget, "Attempting to start program '{}'.", *id);
  auto manager = docker_manager();
  if (!manager) co_return;
  co_await manager->start_container(*id, program_logs_flag);
}

Task<void> handle_remove_program_message(nlohmann::json data, ProgramLogsFlag program_logs_flag) {
  auto id = program_id_of(data);
  if (!id) {
    log::error(kTarget, "Got an advisory to remove a docker program but could not deserialize the request.");
    co_return;
  }
  auto manager = docker_manager();
  if (!manager) co_return;
  co_await manager->remove_container(*id, program_logs_flag);
}

}  // namespace quillon::parts::cc
