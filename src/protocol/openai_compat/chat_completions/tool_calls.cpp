/*
 * Forwards the tool-call union's reader and writers to the generic codec, whose Untagged
 * specialization tries the function-call record, then the custom one; list_to_json writes a vector
 * of calls as one array.
 */
#include "protocol/openai_compat/chat_completions/tool_calls.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<ChatCompletionMessageToolCallUnion> ChatCompletionMessageToolCallUnion::from_json(
    const json::Value& v) {
  return json::from_value<ChatCompletionMessageToolCallUnion>(v);
}

json::Value ChatCompletionMessageToolCallUnion::to_json(const ChatCompletionMessageToolCallUnion& call) {
  return json::to_value(call);
}

json::Value ChatCompletionMessageToolCallUnion::list_to_json(
    const std::vector<ChatCompletionMessageToolCallUnion>& calls) {
  return json::to_value(calls);
}

}  // namespace norvane::protocol::openai_compat
