/*
 * Reads single parts of a kept request back from JSON and writes a whole request as compact text.
 * The tagged parts take their value by value and move it into the dispatch. The plain records read
 * from a const reference.
 */
#include "protocol/anthropic/messages/messages_request.hpp"

#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic {

json::ReadResult<Tool> Tool::from_json(const json::Value& v) { return json::from_value<Tool>(v); }

json::ReadResult<ToolChoice> ToolChoice::from_json(json::Value v) { return take_tagged<ToolChoice>(std::move(v)); }

json::ReadResult<ThinkingConfig> ThinkingConfig::from_json(json::Value v) {
  return take_tagged<ThinkingConfig>(std::move(v));
}

json::ReadResult<OutputConfig> OutputConfig::from_json(const json::Value& v) {
  return json::from_value<OutputConfig>(v);
}

std::string MessagesRequest::write_json(const MessagesRequest& request) { return json::write(request); }

}  // namespace norvane::protocol::anthropic
