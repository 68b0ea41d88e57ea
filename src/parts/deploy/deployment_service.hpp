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
#include "parts/deploy/progress.hpp"
#include "parts/deploy/zip_manager.hpp"
#include "parts/manifest.hpp"
#include "runtime/asio.hpp"

namespace quillon::parts::deploy {

// The container to create for a program, as sent to the engine (POST /containers/create).
nlohmann::json container_specification(const manifest::DeploymentManifest& manifest, const std::string& image,
                                       const std::string& bind, bool hard_realtime);

// "/opt/corvane/programs/{program id}:/usr/src/app:rw"
std::string bind_for(const std::string& program_id);

class DeploymentService {
 public:
  // The waits are the system's own (10 s before a removal, 3 s after the start); other
  // values are for tests and benchmarks only.
  struct Waits {
    Waits() {}
    std::chrono::milliseconds before_removal = std::chrono::seconds(10);
    std::chrono::milliseconds after_start = std::chrono::seconds(3);
    // A deployment none of whose steps moved for this long is given up (kNoProgressLimit).
    std::chrono::milliseconds no_progress = kNoProgressLimit;
  };

  explicit DeploymentService(std::shared_ptr<docker::Client> client, Waits waits = Waits(),
                             ZipManager zip_manager = ZipManager());

  // Runs one deployment to its end, or gives it up once none of its steps made progress for
  // the limit (its steps are cancelled and the build is failed); every outcome is logged or
  // reported inside.
  Task<void> deploy(manifest::DeploymentManifest manifest, channel_manager::SharedChannelManager channel_manager,
                    cc::ProgramLogsFlag program_logs_flag);

 private:
  Task<void> deploy_steps(manifest::DeploymentManifest manifest, channel_manager::SharedChannelManager channel_manager,
                          cc::ProgramLogsFlag program_logs_flag, std::shared_ptr<StepProgress> progress);

  std::shared_ptr<docker::Client> client_;
  DockerManager docker_manager_;
  ZipManager zip_manager_;
  Waits waits_;
};

}  // namespace quillon::parts::deploy
