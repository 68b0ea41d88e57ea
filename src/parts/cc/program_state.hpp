#pragma once
// The program-state report: every program the cloud assigns, with its container's state.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "parts/cc/cc_global.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::cc {

struct ProgramOverview {
  std::string id;
  std::string name;
  std::string state;                       // the container's state, or "not-deployed"
  std::optional<std::int64_t> created_at;  // null when not deployed or unknown
};

struct ProgramOverviewResponse {
  std::vector<ProgramOverview> programs;
  // {"programs":[{"id","name","state","createdAt"},...]}, compact.
  std::string to_json_text() const;
};

// Builds and sends one report; every failure ends inside.
Task<void> send_local_program_state_to_cloud();
// POSTs the report; a refused report is logged and fails with
// "Could not send local program state to API".
Task<Status> push_local_programs_state_to_cloud(ProgramOverviewResponse report);
// The periodic task: every 5 s while online; late ticks are caught up, never skipped.
Task<void> send_program_state_to_cloud(ModeCell mode);

}  // namespace quillon::parts::cc
