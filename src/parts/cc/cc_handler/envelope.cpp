// Queue messages: the envelope, its Base64 payload and the acknowledgement.
#include "log/log.hpp"
#include "parts/cc/cc_handler/cc_handler.hpp"
#include "util/base64.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace quillon::parts::cc::cc_handler {

// Both fields must be present as strings; the first one that fails decides the error. The payload
// stays Base64 here and is decoded separately by decode_payload.
Expected<MessageEnvelope> MessageEnvelope::decode(std::string_view frame_text) {
  auto j = util::parse_json(frame_text);
  if (!j) return unexpected(j.error());
  auto id = util::require_string(*j, "messageId");
  if (!id) return unexpected(id.error());
  auto payload = util::require_string(*j, "payload");
  if (!payload) return unexpected(payload.error());
  return MessageEnvelope{std::move(*id), std::move(*payload)};
}

Expected<std::string> MessageEnvelope::decode_payload() const {
  auto bytes = util::base64_decode(payload);
  if (!bytes) return unexpected("Message envelope base64 decode error: " + bytes.error());
  if (!util::is_valid_utf8(*bytes))
    return unexpected("Could not convert decoded bytes to utf8: invalid utf-8 sequence");
  return std::move(*bytes);
}

Task<void> pre_prepare_message_proc(std::string frame_text, std::shared_ptr<net::WebSocket> socket,
                                    channel_manager::SharedChannelManager channel_manager,
                                    ProgramLogsFlag program_logs_flag) {
  auto envelope = MessageEnvelope::decode(frame_text);
  if (!envelope) {
    log::info(kTarget, "Unable to decode JSON");
    co_return;
  }
  auto payload = envelope->decode_payload();
  if (!payload) {
    log::info(kTarget, "Error: {}", payload.error());
    co_return;
  }
  co_await parse_and_switch_message(*payload, channel_manager, program_logs_flag);

  auto command = util::parse_json(*payload);
  if (!command) co_return;
  auto type = command->is_object() ? command->find("type") : command->end();
  if (type == command->end() || !type->is_string() || *type == "request:remove-program") co_return;

  nlohmann::ordered_json ack;
  ack["ack"] = true;
  ack["messageId"] = envelope->message_id;
  auto sent = co_await socket->send_text(util::to_json_text(ack));
  if (sent)
    log::info(kTarget, "Sent ACK for message");
  else
    log::error(kTarget, "Failed to send ACK: {}", sent.error());
}

}  // namespace quillon::parts::cc::cc_handler
