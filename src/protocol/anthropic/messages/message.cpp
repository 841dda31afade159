/*
 * Writes output token details to a JSON value and reads a whole reply body into a Message in one
 * step.
 */
#include "protocol/anthropic/messages/message.hpp"

namespace norvane::protocol::anthropic {

json::Value OutputTokensDetails::to_json(const OutputTokensDetails& details) { return json::to_value(details); }

json::ReadResult<Message> Message::parse(std::string_view body) { return json::read<Message>(body); }

}  // namespace norvane::protocol::anthropic
