#include "parts/api/add_build_log.hpp"

#include <nlohmann/json.hpp>

#include "log/log.hpp"
#include "parts/api/agent_api.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::api {
namespace {
constexpr std::string_view kTarget = "quillon::parts::api::add_build_log";

// POSTs a status change; `what` is "failure" or "completion".
Task<Status> set_build_status(std::string path, std::string build_id, std::string_view what) {
  auto api = AgentApi::create();
  auto response = co_await api.send_authenticated("POST", std::move(path), build_status_change_body(build_id));
  if (!response) co_return unexpected(response.error().message);
  // Any other status, even 201 or 204, goes to the error log below and still returns success.
  if (response->status == 200) {
    log::info(kTarget, "Informed cloud of build deployment {}.", what);
    co_return Status{};
  }
  log::error(kTarget, "Could not inform cloud of build deployment {}; {}, {}.", what, response->status,
             util::utf8_lossy(response->body));
  co_return Status{};
}
}  // namespace

std::string build_log_request_body(const std::string& build_id, const std::string& message, bool failed) {
  // The ordered type keeps insertion order. A message "Pulling" for build "b1" with `failed` false
  // gives {"buildId":"b1","buildLogType":"info","message":"[Agent] Pulling"}.
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  body["buildLogType"] = failed ? "error" : "info";
  body["message"] = "[Agent] " + message;
  return util::to_json_text(body);
}

std::string build_status_change_body(const std::string& build_id) {
  nlohmann::ordered_json body;
  body["buildId"] = build_id;
  return util::to_json_text(body);
}

Task<Status> add_log_to_build_deployment(std::string build_id, std::string message, bool failed) {
  auto api = AgentApi::create();
  auto response = co_await api.send_authenticated("POST", "/agent/authenticated/builds/add-log",
                                                  build_log_request_body(build_id, message, failed));
  if (!response) co_return unexpected(response.error().message);
  if (response->status != 200) {
    log::error(kTarget, "Could not inform cloud of build log message; {}, {}: {}", response->status,
               util::utf8_lossy(response->body), message);
    co_return Status{};
  }
  log::info(kTarget, "Informed cloud of build log message: {}", message);
  if (failed) co_return co_await mark_build_deployment_as_failed(std::move(build_id));
  co_return Status{};
}

Task<Status> mark_build_deployment_as_failed(std::string build_id) {
  co_return co_await set_build_status("/agent/authenticated/builds/set-status/failed", std::move(build_id), "failure");
}

Task<Status> mark_build_deployment_as_completed(std::string build_id) {
  co_return co_await set_build_status("/agent/authenticated/builds/set-status/completed", std::move(build_id),
                                      "completion");
}

}  // namespace quillon::parts::api
