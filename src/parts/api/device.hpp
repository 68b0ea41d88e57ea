#pragma once
// The device description sent at every authentication.
#include <string>

namespace quillon::parts::api {

inline constexpr std::string_view kArchitecture = "arm64";

// "linux" or "windows"; fatal (CVN-E10005 / CVN-E10004) otherwise.
std::string get_operating_system_name();
// HMAC-SHA-256 over physical core count, processor identification and machine-id;
// 64 lower-case hex characters. Fatal (CVN-E10006) when it cannot be computed.
std::string get_machine_id();

// Exposed for tests: the identifier from given component texts.
std::string machine_id_from(const std::string& cores, const std::string& cpu, const std::string& machine_id);

}  // namespace quillon::parts::api
