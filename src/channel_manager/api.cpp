// The channel grants client over the cloud's REST API, and the grants decoder.
#include "channel_manager/api.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "log/log.hpp"
#include "net/http_client.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::channel_manager {

namespace {

// Fetches the channel grants with one authenticated GET and turns the JSON answer into
// ChannelGrant values. The client sends the request, and a 2xx body goes through
// decode_channel_grants, which checks the array and hands each element to decode_grant. Errors
// travel up as text and end in a debug line, so the caller sees only an empty optional. The
// charset handling serves that logging alone: JSON is parsed from the raw body.
constexpr std::string_view kTarget = "quillon::channel_manager::api";
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr std::string_view kGrantsPath = "/agent/authenticated/web-socket-channels";

// The checks stop at the first missing or mistyped field, and its error is returned. The strings
// are moved into the grant only after all of them have passed.
Expected<ChannelGrant> decode_grant(const nlohmann::json& j) {
  if (!j.is_object()) return unexpected(std::string("invalid type: expected a channel grant object"));
  ChannelGrant grant;
  auto url = util::require_string(j, "url");
  if (!url) return unexpected(url.error());
  auto name = util::require_string(j, "channelName");
  if (!name) return unexpected(name.error());
  auto type_obj = util::require_object(j, "channelType");
  if (!type_obj) return unexpected(type_obj.error());
  auto type = util::require_string(**type_obj, "type");
  if (!type) return unexpected(type.error());
  auto program_id = util::require_string(**type_obj, "programId");
  if (!program_id) return unexpected(program_id.error());
  grant.url = std::move(*url);
  grant.channel_name = std::move(*name);
  grant.channel_type = ChannelType{std::move(*type), std::move(*program_id)};
  return grant;
}

// The unsigned char parameter matters: std::tolower is undefined for negative values other than
// EOF, which plain char bytes above 0x7F can be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The body as text, decoded with the charset the Content-Type names (UTF-8 when none).
std::string body_text(const net::HttpResponse& response) {
  std::string charset;
  if (auto type = response.header("Content-Type")) {
    // Lowering the whole header makes both the "charset=" search and the name comparisons below
    // ignore case.
    std::string t = lower(*type);
    if (auto pos = t.find("charset="); pos != std::string::npos) {
      // Skips the eight characters of "charset=". For `text/plain; charset="ISO-8859-1"; x=y` the
      // steps below cut at the semicolon, trim, and strip the quotes, leaving iso-8859-1.
      charset = t.substr(pos + 8);
      if (auto end = charset.find(';'); end != std::string::npos) charset.resize(end);
      charset = std::string(util::trim(charset));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
    }
  }
  if (charset == "iso-8859-1" || charset == "latin1" || charset == "latin-1" || charset == "us-ascii" ||
      charset == "windows-1252") {
    std::string out;
    out.reserve(response.body.size());
    for (unsigned char c : response.body) {
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else {
        // Each high byte is taken as the code point of the same number and written as two UTF-8
        // bytes: 0xE9 becomes 0xC3 0xA9.
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
      }
    }
    return out;
  }
  // Charset names not listed above also end here and are read as UTF-8.
  return util::utf8_lossy(response.body);
}

}  // namespace

Expected<std::vector<ChannelGrant>> decode_channel_grants(std::string_view body) {
  auto j = util::parse_json(body);
  if (!j) return unexpected(j.error());
  if (!j->is_array()) return unexpected(std::string("invalid type: expected a sequence of channel grants"));
  std::vector<ChannelGrant> grants;
  grants.reserve(j->size());
  for (std::size_t i = 0; i < j->size(); ++i) {
    auto grant = decode_grant((*j)[i]);
    // One malformed grant costs only itself: the others are admitted.
    if (!grant) {
      log::debug(kTarget, "Skipping channel grant {}: {}", i, grant.error());
      continue;
    }
    grants.push_back(std::move(*grant));
  }
  return grants;
}

ChannelApiClient::ChannelApiClient(const parts::config::AgentConfig& config)
    : base_url_(net::cloud_api_base_url()),
      agent_id_(config.get_agent_id()),
      agent_secret_(config.get_agent_secret()),
      identity_read_(config.available()) {}

Task<std::optional<std::vector<ChannelGrant>>> ChannelApiClient::get_channel_grants() {
  net::HttpRequest request;
  request.method = "GET";
  request.url = base_url_ + std::string(kGrantsPath);
  std::string agent_id = agent_id_, agent_secret = agent_secret_;
  if (!identity_read_) {
    auto config = parts::config::AgentConfig::create();
    if (!config.available()) {
      log::debug(kTarget, "Failed to send request: {}", config.unavailable_reason());
      co_return std::nullopt;
    }
    agent_id = config.get_agent_id();
    agent_secret = config.get_agent_secret();
  }
  request.headers = {
      {"Accept", "application/json"}, {"Agent-ID", std::move(agent_id)}, {"Agent-Secret", std::move(agent_secret)}};
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kRequestTimeout);
  auto response = co_await net::http_request(std::move(request));
  if (!response) {
    log::debug(kTarget, "Failed to send request: {}", response.error().message);
    co_return std::nullopt;
  }
  if (response->status >= 200 && response->status <= 299) {
    auto grants = decode_channel_grants(response->body);
    if (!grants) {
      log::debug(kTarget, "Failed to deserialize response: {}", grants.error());
      co_return std::nullopt;
    }
    co_return std::move(*grants);
  }
  log::debug(kTarget, "Get channel grants API call failed with status: {} Response body: {}", response->status,
             body_text(*response));
  co_return std::nullopt;
}

// api_stub.cpp defines this same function, so a program can link only one of the two.
std::shared_ptr<ChannelApiProvider> make_channel_api_client(const parts::config::AgentConfig& config) {
  return std::make_shared<ChannelApiClient>(config);
}

}  // namespace quillon::channel_manager
