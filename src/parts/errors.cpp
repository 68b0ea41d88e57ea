#include "parts/errors.hpp"

#include <unistd.h>

#include "log/log.hpp"

namespace quillon::parts::errors {
namespace {
constexpr std::string_view kTarget = "quillon::parts::errors";

struct Entry {
  std::string_view code;
  std::string_view message;
};

constexpr Entry entry(ErrorCode c) {
  switch (c) {
    case ErrorCode::E10002:
      return {"CVN-E10002", "Unhandled/unknown authentication error."};
    case ErrorCode::E10004:
      return {"CVN-E10004",
              "The operating system is compatible to run the binary but not compatible to proceed with Corvane."};
    case ErrorCode::E10005:
      return {"CVN-E10005", "Could not detect the operating system."};
    case ErrorCode::E10006:
      return {"CVN-E10006", "Could not compute the machine fingerprint due to WMI or otherwise."};
    case ErrorCode::E10007:
      return {"CVN-E10007", "The configuration YAML file is malformed or missing."};
    case ErrorCode::E10008:
      return {"CVN-E10008", "The configuration YAML file is missing the agent ID key."};
    case ErrorCode::E10009:
      return {"CVN-E10009", "The configuration YAML file is missing the Agent secret key."};
    case ErrorCode::E10011:
      return {"CVN-E10011", "Cannot notify the server of the local system state."};
    case ErrorCode::E10012:
      return {"CVN-E10012", "Could not bring down the Wireguard interface."};
    case ErrorCode::E10013:
      return {"CVN-E10013", "Could not bring up the Wireguard interface."};
    case ErrorCode::E10014:
      return {"CVN-E10014", "Could not check if the interface in question existed."};
    case ErrorCode::E10015:
      return {"CVN-E10015", "Could not make successful API request to get latest Wireguard config."};
  }
  return {"", ""};
}
}  // namespace

std::string_view code_text(ErrorCode code) { return entry(code).code; }
std::string_view message(ErrorCode code) { return entry(code).message; }
std::string with_code(ErrorCode code) { return fmt::format("{} - {}", code_text(code), message(code)); }

// Can be called before logging is set up, and leaves a logger that is already installed as it is.
// _exit skips static destructors and atexit handlers, so output still held in a stdio buffer is
// lost.
void fatal_error(std::string_view msg) {
  // The lowest level the agent ever configures is error, so this line is always written.
  if (!log::installed()) log::install();
  log::error(kTarget, "Error: {}", msg);
  ::_exit(1);
}

}  // namespace quillon::parts::errors
