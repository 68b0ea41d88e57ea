// "deploy:advise" handler (placeholder until the deployment service lands).
#include "parts/cc/handlers.hpp"

namespace quillon::parts::cc {
Task<void> handle_deployment_advise_message(nlohmann::json, channel_manager::SharedChannelManager, ProgramLogsFlag) {
  co_return;
}
}  // namespace quillon::parts::cc
