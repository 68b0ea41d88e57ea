// A queue message from the cloud: the envelope, its Base64 payload and the command inside,
// through the real dispatcher to recording stand-ins for the command handlers.
//
// Checked: every decoded envelope re-encodes to an equivalent one; a payload reaches
// exactly the handler its "type" names, with its "data" (null when absent), and nothing
// else reaches any handler.
#include <set>
#include <vector>

#include "fuzz_support.hpp"
#include "fuzz_task.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "parts/cc/handlers.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace {
struct Call {
  std::string handler;
  nlohmann::json data;
};
std::vector<Call> calls;
}  // namespace

// The stand-ins: they only record what the dispatcher handed them.
namespace quillon::parts::cc {
Task<void> handle_deployment_advise_message(nlohmann::json data, channel_manager::SharedChannelManager,
                                            ProgramLogsFlag) {
  calls.push_back({"deploy:advise", std::move(data)});
  co_return;
}
Task<void> handle_start_program_message(nlohmann::json data, ProgramLogsFlag) {
  calls.push_back({"request:start-program", std::move(data)});
  co_return;
}
Task<void> handle_stop_program_message(nlohmann::json data, ProgramLogsFlag) {
  calls.push_back({"request:stop-program", std::move(data)});
  co_return;
}
Task<void> handle_remove_program_message(nlohmann::json data, ProgramLogsFlag) {
  calls.push_back({"request:remove-program", std::move(data)});
  co_return;
}
Task<void> handle_request_program_overview_message() {
  calls.push_back({"request:program-overview", nullptr});
  co_return;
}
Task<void> handle_request_to_get_latest_wireguard_config() {
  calls.push_back({"wireguard:let-latest-config", nullptr});
  co_return;
}
}  // namespace quillon::parts::cc

namespace {
using namespace quillon;
using parts::cc::cc_handler::MessageEnvelope;

const std::set<std::string> kWithData = {"deploy:advise", "request:start-program", "request:stop-program",
                                         "request:remove-program"};
const std::set<std::string> kWithoutData = {"request:program-overview", "wireguard:let-latest-config"};

void dispatch(const std::string& payload) {
  calls.clear();
  fuzz::run_task(parts::cc::parse_and_switch_message(payload, nullptr, parts::cc::make_program_logs_flag()));

  auto command = util::parse_json(payload);
  std::optional<std::string> type;
  if (command && command->is_object() && command->contains("type") && (*command)["type"].is_string())
    type = (*command)["type"].get<std::string>();
  if (!type || (!kWithData.contains(*type) && !kWithoutData.contains(*type))) {
    FUZZ_CHECK(calls.empty());
    return;
  }
  FUZZ_CHECK(calls.size() == 1 && calls[0].handler == *type);
  if (kWithData.contains(*type)) {
    const auto it = command->find("data");
    FUZZ_CHECK(calls[0].data == (it == command->end() ? nlohmann::json(nullptr) : *it));
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);
  // The frame as it came off the queue.
  if (auto envelope = MessageEnvelope::decode(bytes)) {
    nlohmann::json again = {{"messageId", envelope->message_id}, {"payload", envelope->payload}};
    auto decoded = MessageEnvelope::decode(util::to_json_text(again));
    FUZZ_CHECK(decoded && decoded->message_id == envelope->message_id && decoded->payload == envelope->payload);
    if (auto payload = envelope->decode_payload()) {
      FUZZ_CHECK(util::base64_encode(*payload) == envelope->payload);
      dispatch(*payload);
    }
  }
  // The same bytes as a decoded payload, so the fuzzer reaches the dispatcher directly.
  if (util::is_valid_utf8(bytes)) dispatch(std::string(bytes));
  return 0;
}
