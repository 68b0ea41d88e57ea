#pragma once
// What log shipping does when a program's channel is lost or answers: the position store
// holds the program's position, or lets it move again.
#include <memory>

#include "channel_manager/events.hpp"

namespace quillon::parts::cc::program_logs {

// channel_lost → hold_log_position, channel_answered → release_log_position.
std::shared_ptr<channel_manager::ChannelEvents> make_position_events();

}  // namespace quillon::parts::cc::program_logs
