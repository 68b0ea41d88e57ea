#pragma once
// Build-log reporting: the lines a deployment sends to the cloud under its build id, and
// the build's final status. Each call builds a fresh cloud API client (configuration read
// again). Only an answer of exactly 200 counts as accepted; a refused answer is logged and
// the call still succeeds. A failure means nothing was sent or no answer came.
#include <string>

#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::api {

// POST /agent/authenticated/builds/add-log {"buildId","buildLogType","message":"[Agent] ..."};
// an accepted failed line also marks the build failed.
Task<Status> add_log_to_build_deployment(std::string build_id, std::string message, bool failed);
// POST /agent/authenticated/builds/set-status/failed {"buildId"}.
Task<Status> mark_build_deployment_as_failed(std::string build_id);
// POST /agent/authenticated/builds/set-status/completed {"buildId"}.
Task<Status> mark_build_deployment_as_completed(std::string build_id);

// The request bodies, compact, keys in this order.
std::string build_log_request_body(const std::string& build_id, const std::string& message, bool failed);
std::string build_status_change_body(const std::string& build_id);

}  // namespace quillon::parts::api
