// WireGuard triggers (placeholder until the network link lands).
#include "parts/cc/handlers.hpp"

namespace quillon::parts::cc {
Task<void> handle_request_to_get_latest_wireguard_config() { co_return; }
void spawn_latest_wireguard_config(asio::any_io_executor) {}
}  // namespace quillon::parts::cc
