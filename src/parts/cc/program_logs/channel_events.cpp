#include "parts/cc/program_logs/channel_events.hpp"

#include "parts/cc/program_logs/log_positions.hpp"

namespace quillon::parts::cc::program_logs {

namespace {
struct PositionEvents final : channel_manager::ChannelEvents {
  void channel_lost(const std::string& program_id) override { hold_log_position(program_id); }
  void channel_answered(const std::string& program_id) override { release_log_position(program_id); }
};
}  // namespace

std::shared_ptr<channel_manager::ChannelEvents> make_position_events() { return std::make_shared<PositionEvents>(); }

}  // namespace quillon::parts::cc::program_logs
