#include "parts/deploy/deployment_service.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "log/log.hpp"
#include "parts/api/add_build_log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/program_logs/tailing.hpp"
#include "parts/config.hpp"
#include "parts/version.hpp"
#include "runtime/blocking.hpp"
#include "runtime/runtime.hpp"
#include "runtime/service_notify.hpp"
#include "runtime/timers.hpp"
#include "util/time.hpp"

namespace quillon::parts::deploy {
namespace {
constexpr std::string_view kTarget = "quillon::parts::deploy";

// Sends the banner as one log line of the program over its log channel (nothing is sent
// when the program has no channel); runs on its own, nobody waits for it.
Task<void> send_deployment_banner(std::string line, std::string program_id,
                                  channel_manager::SharedChannelManager channel_manager) {
  // The parameters are held by value because this coroutine is spawned on its own and can outlive
  // the deploy() call that created it.
  auto sent = co_await cc::program_logs::send_log(std::move(line), std::move(program_id), std::move(channel_manager));
  if (!sent) log::debug(kTarget, "Error while sending log: {}", sent.error().display());
}

// The image pull, counted as moving while it runs.
Task<docker::Result<void>> pull_counted(DockerManager& manager, std::shared_ptr<StepProgress> progress,
                                        std::string image_name, std::string registry_host, std::string username,
                                        std::string password) {
  struct Running {
    StepProgress& progress;
    explicit Running(StepProgress& p) : progress(p) { progress.begin_self_bounded(); }
    ~Running() { progress.end_self_bounded(); }
  } running(*progress);
  co_return co_await manager.pull_image(std::move(image_name), std::move(registry_host), std::move(username),
                                        std::move(password));
}

// Sends one build-log line and waits for it; its outcome does not change the flow.
Task<void> build_log(std::string build_id, std::string message, bool failed = false) {
  auto sent = co_await api::add_log_to_build_deployment(std::move(build_id), std::move(message), failed);
  (void)sent;
}
}  // namespace

// The host side must be the directory the bundle was extracted into. ZipManager carries a programs
// directory of its own, so the two have to agree for the container to find init.py.
std::string bind_for(const std::string& program_id) {
  return ensure_trailing_slash(kProgramsDir) + program_id + ":/usr/src/app:rw";
}

nlohmann::json container_specification(const manifest::DeploymentManifest& manifest, const std::string& image,
                                       const std::string& bind, bool hard_realtime) {
  const auto& access = manifest.accessibility;
  nlohmann::json body;
  body["Image"] = image;
  // chrt -r 99 runs Python under round-robin real-time scheduling at the highest priority Linux
  // offers; -u turns off output buffering, so printed lines reach the container log without delay.
  body["Cmd"] = hard_realtime ? nlohmann::json::array({"chrt", "-r", "99", "python", "-u", "./init.py"})
                              : nlohmann::json::array({"python", "-u", "./init.py"});
  // Docker label values are strings, hence "true"/"false" as text and "none" for an absent value.
  // The braces become a JSON object because each element is a pair that starts with a string; an
  // element of another shape would turn the whole list into an array.
  body["Labels"] = {
      {"cvn.app.isVisible", access.is_visible_on_device_app_screen ? "true" : "false"},
      {"cvn.app.appUrl", access.device_screen_app_url.value_or("none")},
      {"cvn.app.appIcon", access.app_icon.value_or("none")},
      {"cvn.app.appName", manifest.program.name},
  };
  // With host networking the program's ports are the device's own, so no port mapping is given.
  // The retry count matters only to Docker's on-failure policy and stays 0 under "always".
  body["HostConfig"] = {
      {"Binds", nlohmann::json::array({bind})},
      {"NetworkMode", "host"},
      {"RestartPolicy", {{"Name", "always"}, {"MaximumRetryCount", 0}}},
      {"Privileged", true},
  };
  return body;
}

DeploymentService::DeploymentService(std::shared_ptr<docker::Client> client, Waits waits, ZipManager zip_manager)
    : client_(client),
      docker_manager_(client, waits.before_removal),
      zip_manager_(std::move(zip_manager)),
      waits_(waits) {}

namespace {
// Ends once none of the deployment's steps made progress for `limit`, after cancelling them.
// Until then, every kProgressReportPeriod, the loops waiting on the mode cell this
// deployment holds are told it still moves, so the watchdog does not take them for stuck.
Task<void> watch_progress(std::shared_ptr<StepProgress> progress, std::chrono::milliseconds limit) {
  for (;;) {
    const auto now = StepProgress::Clock::now();
    const auto last = progress->last();
    if (no_progress_for(last, now, progress->self_bounded_running(), limit)) break;
    runtime::process_heartbeats()->holder_alive(limit + 2 * kProgressReportPeriod);
    const auto wake = std::min(progress->self_bounded_running() ? now + limit : last + limit,
                               now + std::chrono::duration_cast<StepProgress::Clock::duration>(kProgressReportPeriod));
    asio::steady_timer timer(co_await asio::this_coro::executor, wake);
    co_await timer.async_wait(asio::use_awaitable);
  }
  // Before the steps are cancelled: the extraction on the blocking pool, which the
  // cancellation waits for, stops at its next check.
  progress->cancel();
}
}  // namespace

Task<void> DeploymentService::deploy(manifest::DeploymentManifest manifest,
                                     channel_manager::SharedChannelManager channel_manager,
                                     cc::ProgramLogsFlag program_logs_flag) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string build_id = manifest.build_id;
  auto progress = std::make_shared<StepProgress>();
  // Named first, then moved in: GCC 12 mishandles temporaries inside co_await expressions.
  auto steps = deploy_steps(std::move(manifest), std::move(channel_manager), std::move(program_logs_flag), progress);
  auto watch = watch_progress(progress, waits_.no_progress);
  auto outcome = co_await (std::move(steps) || std::move(watch));
  if (outcome.index() == 0) co_return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waits_.no_progress).count();
  log::error(kTarget, "Deployment {} given up: none of its steps made progress for {} s.", build_id, seconds);
  co_await build_log(build_id, fmt::format("Deployment failed. None of its steps made progress for {} s.", seconds),
                     true);
}

Task<void> DeploymentService::deploy_steps(manifest::DeploymentManifest manifest,
                                           channel_manager::SharedChannelManager channel_manager,
                                           cc::ProgramLogsFlag program_logs_flag,
                                           std::shared_ptr<StepProgress> progress) {
  using namespace boost::asio::experimental::awaitable_operators;
  const auto& program = manifest.program;
  const std::string& build_id = manifest.build_id;

  auto programs = co_await api::AgentApi::create().get_device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get device programs.");
    co_return;
  }
  progress->touch();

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
  progress->touch();

  log::info(kTarget, "Starting to process deployment manifest");
  const std::string registry_host = ensure_trailing_slash(manifest.registry.host);

  co_await build_log(build_id, fmt::format("Received deployment request. Agent version is {}.", kAgentVersion));
  co_await build_log(build_id,
                     "Pulling down image from Corvane's servers. This may take some time depending on their size.");
  progress->touch();

  // The bundle and the image are fetched at the same time on this task's strand; both run
  // to their end. The pull fails by itself below its minimum rate: while it runs, it moves.
  auto bundle_step = zip_manager_.download_and_extract_zip(program.bundle_url, program.id, progress);
  auto image_step = pull_counted(docker_manager_, progress, program.image_name, registry_host,
                                 manifest.registry.username, manifest.registry.password);
  auto [bundle, image] = co_await (std::move(bundle_step) && std::move(image_step));
  if (!bundle) {
    const std::string failed_line = "Deployment failed. Could not perform un-bundle step successfully.";
    // A bundle refused for want of room says so with its figures; other failures are the
    // bundle's own (a wrong URL, a damaged archive), reported by the build line alone.
    if (is_room_refusal(bundle.error()))
      log::error(kTarget, "{} {}", failed_line, bundle.error());
    else
      log::debug(kTarget, "Bundle step failed: {}", bundle.error());
    co_await build_log(build_id, failed_line, true);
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

  progress->touch();
  co_await build_log(build_id, "Stopping existing program, if required.");
  // From the removal to the start only engine requests and renames: the new files are on
  // storage already, and the old folder goes once the new container runs.
  co_await docker_manager_.remove_container(program.id, program_logs_flag);
  progress->touch();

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
  progress->touch();
  co_await build_log(build_id, fmt::format("Starting container {} on device.", *created));

  auto started = co_await client_->start_container(program.id);
  // The previous folder (under the staging name now) goes once the new container was asked
  // to start: a kill before this leaves it to the start-up sweep.
  co_await runtime::run_blocking([&staged] { staged.discard(); });
  progress->touch();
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
