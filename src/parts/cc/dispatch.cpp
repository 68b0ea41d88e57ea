// Routing of commands by type to their handlers.
#include "log/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/handlers.hpp"
#include "util/json.hpp"

namespace quillon::parts::cc {
namespace {
// Takes one text payload, parses it as JSON and awaits the handler that matches its "type" string.
// The handler gets the "data" value as its own copy, plus the channel manager or the logs flag
// where it needs them. Handlers return nothing here, so a caller learns only that handling has
// ended.
constexpr std::string_view kTarget = "quillon::parts::cc";
}

Task<void> parse_and_switch_message(std::string payload, channel_manager::SharedChannelManager channel_manager,
                                    ProgramLogsFlag program_logs_flag) {
  auto command = util::parse_json(payload);
  if (!command) {
    log::error(kTarget, "A malformed message arrived.");
    co_return;
  }
  // Valid JSON of another shape, such as `[1]` or `{"type":5}`, is dropped without a log line. The
  // string check also keeps get<std::string>() below from throwing.
  if (!command->is_object()) co_return;
  auto type_it = command->find("type");
  if (type_it == command->end() || !type_it->is_string()) co_return;
  const std::string type = type_it->get<std::string>();
  auto data_it = command->find("data");
  // A command without "data" still reaches its handler, with JSON null in its place.
  nlohmann::json data = data_it == command->end() ? nlohmann::json(nullptr) : std::move(*data_it);

  if (type == "deploy:advise") {
    co_await handle_deployment_advise_message(std::move(data), channel_manager, program_logs_flag);
  } else if (type == "request:start-program") {
    co_await handle_start_program_message(std::move(data), program_logs_flag);
  } else if (type == "request:stop-program") {
    co_await handle_stop_program_message(std::move(data), program_logs_flag);
  } else if (type == "request:remove-program") {
    co_await handle_remove_program_message(std::move(data), program_logs_flag);
  } else if (type == "request:program-overview") {
    co_await handle_request_program_overview_message();
  } else if (type == "wireguard:let-latest-config") {
    co_await handle_request_to_get_latest_wireguard_config();
  } else {
    log::error(kTarget, "A message with an unsupported type arrived.");
  }
}

}  // namespace quillon::parts::cc
