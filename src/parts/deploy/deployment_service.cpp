#include "parts/deploy/deployment_service.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "log/log.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "parts/config.hpp"
#include "parts/version.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/timers.hpp"
#include "util/time.hpp"

namespace quillon::parts::deploy {
namespace {
constexpr std::string_view kTarget = "quillon::parts::deploy";

// Sends the banner as one log line of the program over its log channel (nothing is sent
// when the program has no channel); runs on its own, nobody waits for it.
Task<void> send_deployment_banner(std::string line, std::string program_id,
                                  channel_manager::SharedChannelManager channel_manager) {
  auto sent = co_await cc::program_logs::send_log(std::move(line), std::move(program_id), std::move(channel_manager));
  if (!sent) log::debug(kTarget, "Error while sending log: {}", sent.error().display());
}

// Sends one build-log line and waits for it; its outcome does not change the flow.
Task<void> build_log(std::string build_id, std::string message, bool failed = false) {
  auto sent = co_await api::add_log_to_build_deployment(std::move(build_id), std::move(message), failed);
  (void)sent;
}
}  // namespace

std::string bind_for(const std::string& program_id) {
  return ensure_trailing_slash(kProgramsDir) + program_id + ":/usr/src/app:rw";
}

nlohmann::json container_specification(const manifest::DeploymentManifest& manifest, const std::string& image,
                                       const std::string& bind, bool hard_realtime) {
  const auto& access = manifest.accessibility;
  nlohmann::json body;
  body["Image"] = image;
  body["Cmd"] = hard_realtime ? nlohmann::json::array({"chrt", "-r", "99", "python", "-u", "./init.py"})
                              : nlohmann::json::array({"python", "-u", "./init.py"});
  body["Labels"] = {
      {"cvn.app.isVisible", access.is_visible_on_device_app_screen ? "true" : "false"},
      {"cvn.app.appUrl", access.device_screen_app_url.value_or("none")},
      {"cvn.app.appIcon", access.app_icon.value_or("none")},
      {"cvn.app.appName", manifest.program.name},
  };
  body["HostConfig"] = {
      {"Binds", nlohmann::json::array({bind})},
      {"NetworkMode", "host"},
      {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
      {"Privileged", true},
  };
  return body;
}

DeploymentService::DeploymentService(std::shared_ptr<docker::Client> client, Waits waits, ZipManager zip_manager)
    : client_(client), docker_manager_(client, waits.before_removal), zip_manager_(std::move(zip_manager)),
      waits_(waits) {}

Task<void> DeploymentService::deploy(manifest::DeploymentManifest manifest,
                                     channel_manager::SharedChannelManager channel_manager,
                                     cc::ProgramLogsFlag program_logs_flag) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string build_id = manifest.build_id;
  asio::steady_timer bound(co_await asio::this_coro::executor, waits_.whole);
  // Named first, then moved in: GCC 12 mishandles temporaries inside co_await expressions.
  auto steps = deploy_steps(std::move(manifest), std::move(channel_manager), std::move(program_logs_flag));
  auto expiry = bound.async_wait(asio::use_awaitable);
  auto outcome = co_await (std::move(steps) || std::move(expiry));
  if (outcome.index() == 0) co_return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waits_.whole).count();
  log::error(kTarget, "Deployment {} given up: it did not finish within {} s.", build_id, seconds);
  co_await build_log(build_id, fmt::format("Deployment failed. It did not finish within {} s.", seconds), true);
}

Task<void> DeploymentService::deploy_steps(manifest::DeploymentManifest manifest,
                                           channel_manager::SharedChannelManager channel_manager,
                                           cc::ProgramLogsFlag program_logs_flag) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& program = manifest.program;
  const std::string& build_id = manifest.build_id;

  auto programs = co_await api::AgentApi::create().get_device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get device programs.");
    co_return;
  }

  // A name that could not be written (full disk) is logged there; the deployment goes on.
  (void)config::AgentConfig::create().set_device_name(manifest.device_name);

  bool hard_realtime = false;
  for (const auto& p : *programs) {
    if (p.id == program.id) {
      hard_realtime = p.hard_realtime;
      break;
    }
  }

  log::info(kTarget, "Accessibility set: {}", manifest.accessibility.is_visible_on_device_app_screen);

  log::info(kTarget, "Fetching new program channels.");
  {
    // On a copy (it shares the channel map): a grant URL that never answers then holds the
    // shared manager, which every log sender locks, for no longer than the copy takes.
    channel_manager::ChannelManager manager = co_await channel_manager->get();
    auto updated = co_await manager.update_managed_channels(program_logs_flag);
    if (!updated) log::debug(kTarget, "Program channels not updated: {}", updated.error().debug());
  }

  log::info(kTarget, "Starting to process deployment manifest");
  const std::string registry_host = ensure_trailing_slash(manifest.registry.host);

  co_await build_log(build_id, fmt::format("Received deployment request. Agent version is {}.", kAgentVersion));
  co_await build_log(build_id,
                     "Pulling down image from Corvane's servers. This may take some time depending on their size.");

  // The bundle and the image are fetched at the same time on this task's strand; both run
  // to their end.
  auto bundle_step = zip_manager_.download_and_extract_zip(program.bundle_url, program.id);
  auto image_step =
      docker_manager_.pull_image(program.image_name, registry_host, manifest.registry.username, manifest.registry.password);
  auto [bundle, image] = co_await (std::move(bundle_step) && std::move(image_step));
  if (!bundle) {
    log::debug(kTarget, "Bundle step failed: {}", bundle.error());
    co_await build_log(build_id, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  // The new bundle waits in its staging folder; until it is swapped in, the program's
  // folder is the one its running container was started with.
  StagedBundle& staged = *bundle;
  if (!image) {
    co_await runtime::run_blocking([&staged] { staged.discard(); });
    co_await build_log(build_id, "Deployment failed. Could not perform image pull step successfully.", true);
    co_return;
  }

  co_await build_log(build_id, "Stopping existing program, if required.");
  co_await docker_manager_.remove_container(program.id, program_logs_flag);

  const std::string bind = bind_for(program.id);
  log::info(kTarget, "Setting bind path to {}", bind);
  if (hard_realtime) log::info(kTarget, "Hard realtime enabled.");
  nlohmann::json body = container_specification(manifest, registry_host + program.image_name, bind, hard_realtime);

  auto created = co_await client_->create_container(program.id, std::move(body));
  if (!created) {
    // Most often the old container could not be removed either: it keeps its own folder.
    co_await runtime::run_blocking([&staged] { staged.discard(); });
    log::error(kTarget, "Failed to create container: {}", created.error().display());
    co_return;
  }
  // The engine mounts the bind's folder when the container starts: the new bundle takes the
  // folder's name now, with the old container gone and the new one not yet started, and the
  // old folder (now under the staging name) goes.
  if (auto swapped = co_await runtime::run_blocking([&staged] { return staged.swap_in(); }); !swapped) {
    log::error(kTarget, "Could not put the new bundle in place: {}", swapped.error());
    co_await runtime::run_blocking([&staged] { staged.discard(); });
    co_await build_log(build_id, "Deployment failed. Could not perform un-bundle step successfully.", true);
    co_return;
  }
  co_await runtime::run_blocking([&staged] { staged.discard(); });
  co_await build_log(build_id, fmt::format("Starting container {} on device.", *created));

  auto started = co_await client_->start_container(program.id);
  if (!started) {
    log::error(kTarget, "Failed to start container: {}", started.error().display());
    co_return;
  }
  log::info(kTarget, "Container started successfully.");

  std::string banner = fmt::format("{} ########### Deployment ID {} Deployed #############",
                                   util::format_rfc3339_utc(util::Instant::now()), build_id);
  auto ex = co_await asio::this_coro::executor;
  runtime::spawn(ex, send_deployment_banner(std::move(banner), program.id, channel_manager), std::string(kTarget));

  co_await runtime::sleep_for(waits_.after_start);
  {
    auto flag = co_await program_logs_flag->lock();
    *flag = false;
  }
  co_await build_log(build_id, "Done.");
  auto completed = co_await api::mark_build_deployment_as_completed(build_id);
  (void)completed;
}

}  // namespace quillon::parts::deploy
