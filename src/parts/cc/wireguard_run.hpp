#pragma once
// One WireGuard configuration run and its steps.
#include <ctime>
#include <string>

#include "runtime/asio.hpp"

namespace quillon::parts::cc {

// 05:00:00 to 05:02:59 device local time: nothing happens then.
bool in_quiet_window(std::time_t now);
// Takes the interface down, writes the file, brings it up, enables forwarding.
// True when the file was written and the interface came up.
Task<bool> update_wireguard_config(std::string config_base64);
// The whole run: quiet window, routing-table report, download, update, completion notice.
Task<void> get_latest_wireguard_config();

}  // namespace quillon::parts::cc
