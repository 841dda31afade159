#include "protocol/anthropic/messages/message.hpp"

namespace norvane::protocol::anthropic {

json::Value OutputTokensDetails::to_json(const OutputTokensDetails& details) { return json::to_value(details); }

json::ReadResult<Message> Message::parse(std::string_view body) { return json::read<Message>(body); }

json::ReadResult<Message> Message::from_json(const json::Value& v) { return json::from_value<Message>(v); }

}  // namespace norvane::protocol::anthropic
