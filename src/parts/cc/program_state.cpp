// The program-state report and its periodic task, and the "request:program-overview" handler.
#include "parts/cc/program_state.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "docker/client.hpp"
#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "parts/cc/handlers.hpp"
#include "parts/deploy/docker_manager.hpp"
#include "parts/errors.hpp"
#include "runtime/timers.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc {
namespace {
constexpr std::string_view kTarget = "quillon::parts::cc::program_state";
constexpr auto kReportPeriod = std::chrono::seconds(5);
}  // namespace

std::string ProgramOverviewResponse::to_json_text() const {
  // Created explicitly as an array so that an empty report reads {"programs":[]}; a
  // default-constructed JSON value would print null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : programs) {
    nlohmann::ordered_json entry;
    entry["id"] = p.id;
    entry["name"] = p.name;
    entry["state"] = p.state;
    // Both branches are wrapped in the JSON type because the conditional needs one common type for
    // a number and null.
    entry["createdAt"] = p.created_at ? nlohmann::ordered_json(*p.created_at) : nlohmann::ordered_json(nullptr);
    list.push_back(std::move(entry));
  }
  nlohmann::ordered_json root;
  root["programs"] = std::move(list);
  return util::to_json_text(root);
}

// The report is taken by value, so the coroutine owns it and callers need not keep theirs alive
// while the request is pending.
Task<Status> push_local_programs_state_to_cloud(ProgramOverviewResponse report) {
  auto api = api::AgentApi::create();
  auto response =
      co_await api.send_authenticated("POST", "/agent/authenticated/programs/report-status", report.to_json_text());
  if (!response) co_return unexpected(response.error().message);
  // Only 200 counts as accepted; any other status, even 204, is logged with the answer's body and
  // fails.
  if (response->status == 200) co_return Status{};
  log::error(kTarget, "{}. {}", errors::with_code(errors::ErrorCode::E10011), util::utf8_lossy(response->body));
  co_return unexpected("Could not send local program state to API");
}

Task<void> send_local_program_state_to_cloud() {
  auto client = docker::Client::from_env();
  if (!client) {
    log::error(kTarget, "Could not set up the Docker Engine client: {}", client.error());
    co_return;
  }
  deploy::DockerManager docker_manager(*client);
  auto containers = co_await docker_manager.list_containers();
  if (!containers) {
    log::error(kTarget, "Could not list containers, so didn't check local program state: {}",
               containers.error().display());
    co_return;
  }

  auto api = api::AgentApi::create();
  auto programs = co_await api.get_device_programs();
  if (!programs) {
    log::error(kTarget, "Could not get remote state, so didn't check local program state.");
    co_return;
  }

  ProgramOverviewResponse report;
  for (const auto& program : *programs) {
    auto it = containers->find(program.id);
    if (it != containers->end())
      report.programs.push_back({program.id, program.name, it->second.state, it->second.created});
    else
      report.programs.push_back({program.id, program.name, "not-deployed", std::nullopt});
  }
  if (report.programs.empty()) co_return;
  auto pushed = co_await push_local_programs_state_to_cloud(std::move(report));
  (void)pushed;  // a refused report is logged where it is sent
}

Task<void> send_program_state_to_cloud(ModeCell mode) {
  runtime::PeriodicTimer timer(co_await asio::this_coro::executor, kReportPeriod);
  for (;;) {
    co_await timer.tick();
    // The mode is read anew after each tick, so a change takes effect at the next one. The report
    // is awaited inside the loop, so reports started here never overlap.
    ConnectionMode current = co_await mode->get();
    if (current != ConnectionMode::Online) continue;
    co_await send_local_program_state_to_cloud();
  }
}

// Sends the same report on request, without the check for online mode that the periodic loop
// makes.
Task<void> handle_request_program_overview_message() { co_await send_local_program_state_to_cloud(); }

}  // namespace quillon::parts::cc
