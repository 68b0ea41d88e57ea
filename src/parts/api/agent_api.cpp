#include "parts/api/agent_api.hpp"

#include <chrono>
#include <memory>

#include "log/log.hpp"
#include "parts/api/device.hpp"
#include "parts/errors.hpp"
#include "parts/system_info.hpp"
#include "parts/version.hpp"
#include "runtime/blocking.hpp"
#include "util/json.hpp"

namespace quillon::parts::api {
namespace {
constexpr std::string_view kTarget = "quillon::parts::api";
using errors::ErrorCode;
using nlohmann::json;
}  // namespace

Expected<AuthorizeResponse> decode_authorize_response(std::string_view body) {
  auto j = util::parse_json(body);
  if (!j) return unexpected(j.error());
  auto channel_obj = util::require_object(*j, "commandAndControlChannel");
  if (!channel_obj) return unexpected(channel_obj.error());
  auto channel = util::require_string(**channel_obj, "channel");
  if (!channel) return unexpected(channel.error());
  auto token = util::require_string(**channel_obj, "token");
  if (!token) return unexpected(token.error());
  // Filled by position: channel first, then token. Both are strings, so a swap would still
  // compile.
  return AuthorizeResponse{{std::move(*channel), std::move(*token)}};
}

// Used for 401 answers by both authorize() and get_device_programs(). A failure here means only
// that the refusal carried no readable message.
Expected<std::string> decode_authorize_error(std::string_view body) {
  auto j = util::parse_json(body);
  if (!j) return unexpected(j.error());
  return util::require_string(*j, "message");
}

Expected<std::vector<DeviceProgram>> decode_device_programs(std::string_view body) {
  auto j = util::parse_json(body);
  if (!j) return unexpected(j.error());
  // find() on a value that is not an object returns end(), so without this check a top-level array
  // would be reported as a missing field.
  if (!j->is_object()) return unexpected("invalid type: expected an object");
  auto it = j->find("programs");
  if (it == j->end()) return unexpected("missing field `programs`");
  if (!it->is_array()) return unexpected("invalid type for `programs`: expected an array");
  // All or nothing: one bad entry fails the whole answer, and the programs decoded before it are
  // dropped. An empty array is a success with no programs.
  std::vector<DeviceProgram> out;
  for (const auto& p : *it) {
    auto id = util::require_string(p, "id");
    if (!id) return unexpected(id.error());
    auto name = util::require_string(p, "name");
    if (!name) return unexpected(name.error());
    bool hard_realtime = false;
    // `p` is const, and operator[] on a const value needs the key to exist, so contains() must
    // come first. An absent or null key leaves false; a value such as "yes" is present but no
    // boolean, so it fails the list.
    if (p.contains("hardRealtime") && !p["hardRealtime"].is_null()) {
      auto hr = util::require_bool(p, "hardRealtime");
      if (!hr) return unexpected(hr.error());
      hard_realtime = *hr;
    }
    out.push_back({std::move(*id), std::move(*name), hard_realtime});
  }
  return out;
}

std::string authentication_body(const std::string& agent_id, const std::string& agent_secret,
                                const std::string& machine_id, const std::string& device_info,
                                std::string_view kernel_config_json, const std::string& operating_system) {
  // Keys in alphabetical order. Written by hand around the kernel configuration, which comes
  // encoded already (a few hundred KB, kept encoded between authentications).
  auto text = [](const std::string& s) { return util::to_json_text(nlohmann::json(s)); };
  std::string body;
  body.reserve(kernel_config_json.size() + device_info.size() + 512);
  body += "{\"agentId\":" + text(agent_id);
  body += ",\"agentSecret\":" + text(agent_secret);
  body += ",\"agentVersion\":" + text(std::string(kAgentVersion));
  body += ",\"architecture\":" + text(std::string(kArchitecture));
  body += ",\"deviceInfo\":" + text(device_info);
  body += ",\"kernelConfig\":";
  body += kernel_config_json.empty() ? std::string_view("\"\"") : kernel_config_json;
  body += ",\"machineId\":" + text(machine_id);
  body += ",\"operatingSystem\":" + text(operating_system);
  body += '}';
  return body;
}

AgentApi AgentApi::create() { return AgentApi(config::AgentConfig::create()); }

std::string AgentApi::base_url() { return net::cloud_api_base_url(); }

Task<Expected<net::HttpResponse, net::HttpError>> AgentApi::send_authenticated(std::string method, std::string path,
                                                                               std::optional<std::string> body) const {
  // No descriptor was left to read the configuration: a transient failure, as a lost connection.
  if (!config_.available()) co_return unexpected(net::HttpError{config_.unavailable_reason()});
  net::HttpRequest req;
  req.method = std::move(method);
  req.url = base_url() + path;
  req.headers = {{"Content-Type", "application/json"},
                 {"Accept", "application/json"},
                 {"Agent-Id", config_.get_agent_id()},
                 {"Agent-Secret", config_.get_agent_secret()}};
  req.body = std::move(body);
  req.timeout = kCallDeadline;
  co_return co_await net::http_request(std::move(req));
}

Task<std::optional<AuthorizeResponse>> AgentApi::authorize() const {
  // The configuration could not be read for lack of descriptors: not authenticated this time.
  if (!config_.available()) co_return std::nullopt;
  // The device description first; its fatal cases end the agent here. A read that found no
  // descriptor (or was refused) fails this round only.
  auto operating_system_read = get_operating_system_name();
  auto machine_id_read = operating_system_read ? get_machine_id() : Expected<std::string>(std::string());
  if (!operating_system_read || !machine_id_read) {
    log::warn(kTarget, "Device description not read now, tried again at the next authentication: {}",
              !operating_system_read ? operating_system_read.error() : machine_id_read.error());
    co_return std::nullopt;
  }
  std::string operating_system = std::move(*operating_system_read);
  std::string machine_id = std::move(*machine_id_read);
  std::string device_info;
  std::shared_ptr<const std::string> kernel_config;  // encoded as a JSON string
  // Two `uname` runs on the io_context, each with its deadline, and the kernel
  // configuration read (a few hundred KB) on the blocking pool: none holds a worker. Both
  // are kept while what they came from stays the same (system_info.hpp).
  auto uname = co_await system_info::get_uname_info();
  if (!uname) {
    log::debug(kTarget, "Error fetching uname info: {}", uname.error());
  } else {
    device_info = uname->first;
    // The file unchanged since the last read: its kept encoding, without a trip to the pool.
    kernel_config = system_info::kept_kernel_config_json(uname->second);
    if (!kernel_config) {
      auto read_config = [release = uname->second] { return system_info::get_kernel_config_json(release); };
      auto kc = co_await runtime::run_blocking(std::move(read_config));
      if (!kc)
        log::debug(kTarget, "{}", kc.error());
      else
        kernel_config = std::move(*kc);
    }
  }

  net::HttpRequest req;
  req.method = "POST";
  req.url = base_url() + "/agent/authenticate";
  req.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  req.body =
      authentication_body(config_.get_agent_id(), config_.get_agent_secret(), machine_id, device_info,
                          kernel_config ? std::string_view(*kernel_config) : std::string_view(), operating_system);
  req.timeout = std::chrono::seconds(30);
  auto resp = co_await net::http_request(std::move(req));
  if (!resp) co_return std::nullopt;

  if (resp->status == 401) {
    auto msg = decode_authorize_error(resp->body);
    if (msg)
      log::debug(kTarget, "Error: {}", *msg);
    else
      log::debug(kTarget, "Error: 401, the refusal could not be decoded: {}", msg.error());
    co_return std::nullopt;
  }
  if (resp->status != 200) {
    log::debug(kTarget, "Error: {}, {}. Dest: {}", resp->status, errors::with_code(ErrorCode::E10002), base_url());
    co_return std::nullopt;
  }
  auto decoded = decode_authorize_response(resp->body);
  if (!decoded) {
    log::debug(kTarget, "Error: the authentication answer could not be decoded: {}", decoded.error());
    co_return std::nullopt;
  }
  co_return std::move(*decoded);
}

Task<Expected<std::vector<DeviceProgram>>> AgentApi::get_device_programs() const {
  auto resp = co_await send_authenticated("GET", "/agent/authenticated/programs", std::nullopt);
  if (!resp) {
    log::error(kTarget, "Error: {}", errors::with_code(ErrorCode::E10002));
    co_return unexpected(resp.error().message);
  }
  if (resp->status == 200) {
    auto programs = decode_device_programs(resp->body);
    if (!programs) {
      log::error(kTarget, "Error: the device programs answer could not be decoded: {}", programs.error());
      co_return unexpected(programs.error());
    }
    co_return std::move(*programs);
  }
  // A 401 with a readable message returns that message. If it cannot be decoded, control falls
  // through to the general case and the caller gets "status 401", just as a 500 gives "status
  // 500".
  if (resp->status == 401) {
    auto msg = decode_authorize_error(resp->body);
    if (msg) {
      log::error(kTarget, "Error: {}", *msg);
      co_return unexpected(*msg);
    }
  }
  log::error(kTarget, "Error: {}", errors::with_code(ErrorCode::E10002));
  co_return unexpected(fmt::format("status {}", resp->status));
}

Task<Status> AgentApi::notify_relay_changes_completed() const {
  auto resp = co_await send_authenticated(
      "POST", "/agent/authenticated/relays/notify-associated-relay-changes-are-completed", std::nullopt);
  // The transport error is replaced by a fixed text, the same one a refusal returns at the end.
  // Only the refusal is logged here.
  if (!resp) co_return unexpected("Could not notify API of completion of relay changes");
  if (resp->status == 200) {
    log::info(kTarget, "Informed cloud that the latest relay configuration requests have been met.");
    co_return Status{};
  }
  log::error(kTarget, "Error: {}", errors::with_code(ErrorCode::E10002));
  co_return unexpected("Could not notify API of completion of relay changes");
}

}  // namespace quillon::parts::api
