#pragma once
// AgentApi: the cloud REST client. Built anew for every operation: it reads the
// configuration file again and every call opens a new connection.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "parts/config.hpp"
#include "runtime/asio.hpp"
#include "util/expected.hpp"

namespace quillon::parts::api {

struct CommandAndControlChannelResponse {
  std::string channel;
  std::string token;
};

struct AuthorizeResponse {
  CommandAndControlChannelResponse command_and_control_channel;
};

// One program the cloud assigns to this device.
struct DeviceProgram {
  std::string id;
  std::string name;
  bool hard_realtime = false;
};

// Decoders of the cloud's answer records (extra keys ignored; missing or mistyped keys fail).
Expected<AuthorizeResponse> decode_authorize_response(std::string_view body);
// The `message` of an error body (401 answers).
Expected<std::string> decode_authorize_error(std::string_view body);
Expected<std::vector<DeviceProgram>> decode_device_programs(std::string_view body);

// Deadline of every authenticated call (authentication has its own 30 s). A cloud that
// accepts a call and never answers would otherwise hold the calling task, and the locks it
// holds (a deployment holds the mode and socket locks), for ever. The cloud answers these
// calls in well under a second; a minute leaves room for a slow mobile link.
inline constexpr std::chrono::seconds kCallDeadline{60};

class AgentApi {
 public:
  // Reads the configuration file (fatal when missing or malformed).
  static AgentApi create();
  explicit AgentApi(config::AgentConfig cfg) : config_(std::move(cfg)) {}

  const config::AgentConfig& config() const { return config_; }
  // The cloud API base URL (no trailing "/").
  static std::string base_url();

  // A call to an authenticated endpoint: headers Content-Type and Accept
  // ("application/json"), Agent-Id and Agent-Secret, in this order; an answer not complete
  // within kCallDeadline is a transport failure ("timed out after 60000 ms").
  Task<Expected<net::HttpResponse, net::HttpError>> send_authenticated(std::string method, std::string path,
                                                                       std::optional<std::string> body) const;

  // POST /agent/authenticate. Nothing when authentication did not succeed for any reason.
  Task<std::optional<AuthorizeResponse>> authorize() const;
  // GET /agent/authenticated/programs. Failures are logged here.
  Task<Expected<std::vector<DeviceProgram>>> get_device_programs() const;
  // POST /agent/authenticated/relays/notify-associated-relay-changes-are-completed.
  Task<Status> notify_relay_changes_completed() const;

 private:
  config::AgentConfig config_;
};

// The eight-member authentication body, keys in alphabetical order, compact. The kernel
// configuration comes as a JSON string already (system_info::get_kernel_config_json);
// empty for none.
std::string authentication_body(const std::string& agent_id, const std::string& agent_secret,
                                const std::string& machine_id, const std::string& device_info,
                                std::string_view kernel_config_json, const std::string& operating_system);

}  // namespace quillon::parts::api
