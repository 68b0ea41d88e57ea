#pragma once
// The device description sent at every authentication.
#include <string>

#include "util/expected.hpp"

namespace quillon::parts::api {

inline constexpr std::string_view kArchitecture = "arm64";

// "linux" or "windows"; fatal (CVN-E10005 / CVN-E10004) otherwise. A read that fails for
// lack of descriptors or permission (EMFILE, ENFILE, EACCES, EROFS) is a failure with its
// text instead: the authentication of this round fails, the next one reads again.
Expected<std::string> get_operating_system_name();
// The same, from another file (tests).
Expected<std::string> operating_system_name_from(const std::string& path);
// HMAC-SHA-256 over physical core count, processor identification and machine-id;
// 64 lower-case hex characters. Fatal (CVN-E10006) when it cannot be computed; a failure
// value, as above, when one of its reads failed for lack of descriptors or permission (an
// identifier computed without that part would differ).
Expected<std::string> get_machine_id();

// Exposed for tests: the identifier from given component texts.
std::string machine_id_from(const std::string& cores, const std::string& cpu, const std::string& machine_id);

}  // namespace quillon::parts::api
