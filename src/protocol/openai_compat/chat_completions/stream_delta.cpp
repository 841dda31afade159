/*
 * Out-of-line readers and writers for the two stream-delta records that expose them, each
 * forwarding to the generic codec; unlike the reply-message versions, to_json here takes a single
 * record rather than a Tristate or vector.
 */
#include "protocol/openai_compat/chat_completions/stream_delta.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<DeltaFunctionCall> DeltaFunctionCall::from_json(const json::Value& v) {
  return json::from_value<DeltaFunctionCall>(v);
}
json::Value DeltaFunctionCall::to_json(const DeltaFunctionCall& call) { return json::to_value(call); }

json::ReadResult<ChatCompletionMessageToolCallChunk> ChatCompletionMessageToolCallChunk::from_json(
    const json::Value& v) {
  return json::from_value<ChatCompletionMessageToolCallChunk>(v);
}
json::Value ChatCompletionMessageToolCallChunk::to_json(const ChatCompletionMessageToolCallChunk& chunk) {
  return json::to_value(chunk);
}

}  // namespace norvane::protocol::openai_compat
