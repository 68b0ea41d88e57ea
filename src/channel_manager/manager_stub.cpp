// Placeholder until the channel manager lands: no grants, no channels.
#include "channel_manager/manager.hpp"
#include "channel_manager/sockets.hpp"

#include <fmt/format.h>

namespace quillon::channel_manager {

// Gives each channel operation a fixed outcome without reading the grant provider, the channel map
// or its arguments, beyond echoing a program id. Failures travel as a ChannelProviderErr inside
// the returned Expected, not as exceptions, and no call changes state, so call order does not
// matter.
std::string ChannelProviderErr::display() const { return text_; }
std::string ChannelProviderErr::debug() const { return fmt::format("\"{}\"", text_); }

// Copies of the manager share this one map and its lock, because only the pointer is copied.
ChannelManager::ChannelManager(std::shared_ptr<ChannelApiProvider> p)
    : api_provider_(std::move(p)), managed_channels_(std::make_shared<runtime::Locked<ChannelMap>>()) {}

Task<ChannelResult<>> ChannelManager::initialize(parts::cc::ProgramLogsFlag) {
  co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, "No channel grants found."));
}
Task<ChannelResult<>> ChannelManager::update_managed_channels(parts::cc::ProgramLogsFlag) {
  co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoGrants, "No channel grants found."));
}
Task<ChannelResult<>> ChannelManager::add_managed_channel(const ChannelGrant&, parts::cc::ProgramLogsFlag) {
  co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::SocketErr, "not available"));
}
Task<ChannelResult<>> ChannelManager::send_program_log(std::string program_id, std::string, std::string) {
  // The text is the bare program id: a send for "p1" fails with NoChannelFound and "p1".
  co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id));
}
Task<ChannelResult<>> ChannelManager::send_program_batch_logs(std::string program_id, std::vector<std::string>,
                                                              std::string) {
  // One error covers the whole batch; even an empty batch fails.
  co_return unexpected(ChannelProviderErr(ChannelProviderErr::Kind::NoChannelFound, program_id));
}
Task<bool> ChannelManager::has_channel(std::string) { co_return false; }

}  // namespace quillon::channel_manager
