// Program-logs supervisor (placeholder until log shipping lands).
#include "parts/cc/cc_handler/cc_handler.hpp"

namespace quillon::parts::cc::cc_handler {
Task<void> program_logs_supervisor(ModeCell, channel_manager::SharedChannelManager, ProgramLogsFlag) { co_return; }
}  // namespace quillon::parts::cc::cc_handler
