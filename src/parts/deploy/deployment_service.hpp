#pragma once
// DeploymentService: turns a deployment manifest into a running container — fetches the
// bundle and the image at the same time, replaces the program's container, starts it, and
// reports each step to the cloud as build-log lines with a final build status.
#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "channel_manager/manager.hpp"
#include "docker/client.hpp"
#include "parts/cc/cc_global.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/manifest.hpp"
#include "runtime/asio.hpp"

namespace quillon::parts::deploy {

// The container to create for a program, as sent to the engine (POST /containers/create).
nlohmann::json container_specification(const manifest::DeploymentManifest& manifest, const std::string& image,
                                       const std::string& bind, bool hard_realtime);

// "/opt/corvane/programs/{program id}:/usr/src/app:rw"
std::string bind_for(const std::string& program_id);

// The longest a deployment may take. Every call and transfer of a deployment has its own
// deadline or minimum rate, yet a large image over a link that stays just above the
// minimum rate could take a day, and the command link (with its locks) waits for the
// deployment. Half an hour carries a few hundred MB of image and bundle over a slow
// mobile link; a deployment still running then fails ("Deployment failed. It did not
// finish within 1800 s.").
inline constexpr std::chrono::minutes kDeploymentBound{30};

class DeploymentService {
 public:
  // The waits are the system's own (10 s before a removal, 3 s after the start); other
  // values are for tests and benchmarks only.
  struct Waits {
    Waits() {}
    std::chrono::milliseconds before_removal = std::chrono::seconds(10);
    std::chrono::milliseconds after_start = std::chrono::seconds(3);
    std::chrono::milliseconds whole = kDeploymentBound;
  };

  explicit DeploymentService(std::shared_ptr<docker::Client> client, Waits waits = Waits(),
                             ZipManager zip_manager = ZipManager());

  // Runs one deployment to its end, or gives it up at the bound (its steps are cancelled
  // and the build is failed); every outcome is logged or reported inside.
  Task<void> deploy(manifest::DeploymentManifest manifest, channel_manager::SharedChannelManager channel_manager,
                    cc::ProgramLogsFlag program_logs_flag);

 private:
  Task<void> deploy_steps(manifest::DeploymentManifest manifest, channel_manager::SharedChannelManager channel_manager,
                          cc::ProgramLogsFlag program_logs_flag);

  std::shared_ptr<docker::Client> client_;
  DockerManager docker_manager_;
  ZipManager zip_manager_;
  Waits waits_;
};

}  // namespace quillon::parts::deploy
