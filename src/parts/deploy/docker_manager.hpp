#pragma once
// DockerManager: the agent's layer over the Docker Engine for program containers. A
// program's container bears the program id as its name; the engine reports names with a
// leading "/", and every match here is exact: "/" + id against each reported name.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "docker/client.hpp"
#include "parts/cc/cc_global.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::deploy {

struct ProgramStatus {
  std::optional<std::int64_t> created;  // seconds since the Unix epoch, as the list gives it
  std::string name;
  std::string state;  // exactly as the engine reports it
};

// Container name (first reported name, leading "/" removed) -> status, over all containers.
using ContainerMap = std::map<std::string, ProgramStatus>;

class DockerManager {
 public:
  explicit DockerManager(std::shared_ptr<docker::Client> client,
                         std::chrono::milliseconds removal_wait = std::chrono::seconds(10))
      : client_(std::move(client)), removal_wait_(removal_wait) {}

  // All containers, running or not; the first of two containers with the same name wins.
  Task<docker::Result<ContainerMap>> list_containers();
  // Removes the named container by force (anonymous volumes kept), after clearing the
  // program-logs flag and waiting the mandatory 10 seconds. Every outcome is logged.
  Task<void> remove_container(std::string name, cc::ProgramLogsFlag program_logs_flag);
  // Stops the program's container if it exists (the engine's own stop time-out).
  Task<void> stop_container(std::string program_id, cc::ProgramLogsFlag program_logs_flag);
  // Starts the program's container if it exists; after a successful start the program's
  // stored log position is set to now.
  Task<void> start_container(std::string program_id, cc::ProgramLogsFlag program_logs_flag);
  // Pulls "{registry_host}{image_name}" with the registry credentials (server address =
  // registry_host, which already ends in "/"). Logs the outcome; never logs the password.
  Task<docker::Result<void>> pull_image(std::string image_name, std::string registry_host, std::string username,
                                        std::string password);

  // Run once at start-up; completes at once without contacting the engine.
  static Task<Status> prewarm_local_docker_cache(std::shared_ptr<docker::Client> client);

  docker::Client& client() { return *client_; }

 private:
  // The id of the container one of whose names is exactly "/" + name, if any.
  Task<docker::Result<std::optional<std::string>>> find_container(const std::string& name);
  // Control of an existing container: looks it up, and when it exists clears the
  // program-logs flag and logs the action. False when there is nothing to act on.
  Task<bool> take_existing(const std::string& program_id, cc::ProgramLogsFlag program_logs_flag,
                           std::string_view action);

  std::shared_ptr<docker::Client> client_;
  std::chrono::milliseconds removal_wait_;
};

// At start-up: starts every program container a deployment created and did not start (a
// kill or power cut between the removal of the old container and the start of the new
// one): state "created", the app labels, a program's name, and its bundle folder there.
// Each start is logged; the program-logs flag is cleared after one.
Task<void> start_created_programs(std::shared_ptr<docker::Client> client, cc::ProgramLogsFlag program_logs_flag,
                                  std::string programs_dir);

// Stores the current time (whole microseconds since the epoch) as the program's log position.
void reset_log_position_to_now(const std::string& program_id);

}  // namespace quillon::parts::deploy
