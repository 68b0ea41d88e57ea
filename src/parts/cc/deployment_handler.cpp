// "deploy:advise": decodes the manifest and runs the deployment to its end.
#include "docker/client.hpp"
#include "log/log.hpp"
#include "parts/cc/handlers.hpp"
#include "parts/deploy/deployment_service.hpp"
#include "parts/manifest.hpp"

namespace quillon::parts::cc {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc";
}

// Returns nothing, so a malformed manifest or an unavailable Docker client shows up only in the
// log; in both cases no deployment is begun.
Task<void> handle_deployment_advise_message(nlohmann::json data, channel_manager::SharedChannelManager channel_manager,
                                            ProgramLogsFlag program_logs_flag) {
  auto manifest = manifest::DeploymentManifest::decode(data);
  if (!manifest) {
    log::error(kTarget, "Got an advisory to start deployment but could not deserialize the request.");
    co_return;
  }
  log::info(kTarget, "Parsing manifest as part of advisory to start deployment.");
  // The client is created for this one deployment and then moved into the service.
  auto client = docker::Client::from_env();
  if (!client) {
    log::error(kTarget, "Could not set up the Docker Engine client, deployment abandoned: {}", client.error());
    co_return;
  }
  deploy::DeploymentService service(std::move(*client));
  // The service lives in this coroutine's frame, so the call must be awaited here; spawning it
  // instead would leave the deployment using a destroyed object.
  co_await service.deploy(std::move(*manifest), std::move(channel_manager), std::move(program_logs_flag));
}

}  // namespace quillon::parts::cc
