#include "protocol/openai_compat/chat_completions/tool_calls.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<ChatCompletionMessageCustomToolCall> ChatCompletionMessageCustomToolCall::from_json(
    const json::Value& v) {
  return json::from_value<ChatCompletionMessageCustomToolCall>(v);
}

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

void ChatCompletionMessageToolCallUnion::write_list_json(json::ObjectWriter& w,
                                                         const std::vector<ChatCompletionMessageToolCallUnion>& calls) {
  json::write(w.key("tool_calls"), calls);
}

void json_put_tool_calls(json::Object& o, const std::vector<ChatCompletionMessageToolCallUnion>& calls) {
  o.put("tool_calls", ChatCompletionMessageToolCallUnion::list_to_json(calls));
}

}  // namespace norvane::protocol::openai_compat
