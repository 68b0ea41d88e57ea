#include "parts/deploy/docker_manager.hpp"

#include <sys/stat.h>

#include "log/log.hpp"
#include "parts/cc/program_logs/log_positions.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "runtime/timers.hpp"
#include "util/time.hpp"

namespace quillon::parts::deploy {
namespace {
constexpr std::string_view kTarget = "quillon::parts::deploy";

Task<void> clear_flag(cc::ProgramLogsFlag flag) {
  auto value = co_await flag->lock();
  *value = false;
}
}  // namespace

Task<docker::Result<ContainerMap>> DockerManager::list_containers() {
  // The argument true asks for stopped containers as well as running ones.
  auto listed = co_await client_->list_containers(true);
  if (!listed) co_return unexpected(std::move(listed).error());
  ContainerMap map;
  for (auto& c : *listed) {
    if (c.names.empty()) continue;  // the engine always names containers; nothing to key one by
    std::string name = c.names.front();
    // Strips all leading slashes: "/abc" has its first other character at 1 and becomes "abc",
    // while a name of slashes alone becomes empty.
    auto first = name.find_first_not_of('/');
    name.erase(0, first == std::string::npos ? name.size() : first);
    if (map.contains(name)) continue;
    map.emplace(name, ProgramStatus{c.created, name, c.state});
  }
  co_return map;
}

// Three outcomes must be kept apart: an error when the list failed, an empty optional when no name
// matches, and otherwise the id. A container can report several names, so each is compared.
Task<docker::Result<std::optional<std::string>>> DockerManager::find_container(const std::string& name) {
  auto listed = co_await client_->list_containers(true);
  if (!listed) co_return unexpected(std::move(listed).error());
  const std::string wanted = "/" + name;
  for (auto& c : *listed)
    for (auto& n : c.names)
      if (n == wanted) co_return std::optional<std::string>(c.id);
  co_return std::optional<std::string>();
}

Task<void> DockerManager::remove_container(std::string name, cc::ProgramLogsFlag program_logs_flag) {
  log::info(kTarget, "Attempting to remove container {}.", name);
  auto found = co_await find_container(name);
  if (!found) {
    log::error(kTarget, "Could not list containers: {}", found.error().display());
    co_return;
  }
  if (!*found) {
    log::info(kTarget, "No container with name {} found.", name);
    co_return;
  }
  log::info(kTarget, "Container with name {} exists, starting removal.", name);
  co_await clear_flag(program_logs_flag);
  log::info(kTarget, "Mandatory sleep of 8 seconds");
  co_await runtime::sleep_for(removal_wait_);
  auto removed = co_await client_->remove_container(name, false, true, false);
  if (removed)
    log::info(kTarget, "Successfully removed container {}.", name);
  else
    log::error(kTarget, "Failed to remove container {}.", name);
}

// False covers both a failed listing and a missing container, so callers cannot tell them apart
// and simply return. The reference and the view are used after suspension points, so the caller
// must keep both alive; stop_container() and start_container() do so with their own parameter and
// a literal.
Task<bool> DockerManager::take_existing(const std::string& program_id, cc::ProgramLogsFlag program_logs_flag,
                                        std::string_view action) {
  auto found = co_await find_container(program_id);
  if (!found) {
    log::error(kTarget, "Could not list containers: {}", found.error().display());
    co_return false;
  }
  if (!*found) co_return false;
  co_await clear_flag(program_logs_flag);
  log::info(kTarget, "Container with name {} exists, {}.", program_id, action);
  co_return true;
}

Task<void> DockerManager::stop_container(std::string program_id, cc::ProgramLogsFlag program_logs_flag) {
  bool exists = co_await take_existing(program_id, std::move(program_logs_flag), "stopping");
  if (!exists) co_return;
  auto stopped = co_await client_->stop_container(program_id);
  (void)stopped;  // the outcome is neither logged nor reported
}

Task<void> DockerManager::start_container(std::string program_id, cc::ProgramLogsFlag program_logs_flag) {
  bool exists = co_await take_existing(program_id, std::move(program_logs_flag), "starting");
  if (!exists) co_return;
  auto started = co_await client_->start_container(program_id);
  // A failed start returns here and leaves the stored log position untouched.
  if (!started) co_return;
  reset_log_position_to_now(program_id);
}

Task<void> start_created_programs(std::shared_ptr<docker::Client> client, cc::ProgramLogsFlag program_logs_flag,
                                  std::string programs_dir) {
  auto listed = co_await client->list_containers(true);
  if (!listed) {
    log::debug(kTarget, "Containers not looked at for an interrupted deployment: {}", listed.error().display());
    co_return;
  }
  for (const auto& c : *listed) {
    // Made by a deployment (it carries the app labels), under a program's name, never started.
    if (c.state != "created" || c.names.size() != 1 || !c.labels || !c.labels->contains("cvn.app.appName")) continue;
    const std::string& name = c.names.front();
    if (name.size() < 2 || name[0] != '/') continue;
    const std::string program_id = name.substr(1);
    if (!cc::program_logs::is_safe_program_id(program_id)) continue;
    struct stat st {};
    const std::string folder = ensure_trailing_slash(programs_dir) + program_id;
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    log::info(kTarget, "Starting container {}: a deployment created it and was cut short before its start.",
              program_id);
    auto started = co_await client->start_container(program_id);
    if (!started) {
      log::error(kTarget, "Failed to start container: {}", started.error().display());
      continue;
    }
    log::info(kTarget, "Container started successfully.");
    co_await clear_flag(program_logs_flag);  // its log is shipped from now on
  }
}

void reset_log_position_to_now(const std::string& program_id) {
  // Under the program's positions lock, beside the tailer and the channel tasks.
  cc::program_logs::store_log_position(program_id, util::Instant::now().unix_micros().value_or(0));
}

Task<docker::Result<void>> DockerManager::pull_image(std::string image_name, std::string registry_host,
                                                     std::string username, std::string password) {
  std::string reference = registry_host + image_name;
  log::info(kTarget, "Attempting to pull image: {}", image_name);
  docker::RegistryAuth auth(std::move(username), std::move(password), registry_host);
  auto pulled = co_await client_->pull_image(std::move(reference), std::move(auth));
  if (pulled) {
    log::info(kTarget, "Successfully pulled image: {}", image_name);
    co_return pulled;
  }
  const auto& e = pulled.error();
  if (e.status != 0 && !e.in_stream)
    log::error(kTarget, "Failed to pull image: {}. Server responded with status code {}: {}", image_name, e.status,
               e.message);
  else
    log::error(kTarget, "Unexpected error while pulling image {}: {}", image_name, e.debug());
  co_return pulled;
}

Task<Status> DockerManager::prewarm_local_docker_cache(std::shared_ptr<docker::Client>) { co_return Status{}; }

}  // namespace quillon::parts::deploy
