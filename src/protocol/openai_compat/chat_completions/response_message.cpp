/*
 * Out-of-line readers and writers for the reply message's nested records, each one call into the
 * generic codec using the Record field lists in the header; the writers take what the message
 * holds, a vector of annotations or a Tristate of audio or function call, rather than one record.
 */
#include "protocol/openai_compat/chat_completions/response_message.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<Annotation> Annotation::from_json(const json::Value& v) { return json::from_value<Annotation>(v); }
json::Value Annotation::to_json(const std::vector<Annotation>& annotations) { return json::to_value(annotations); }

json::ReadResult<ChatCompletionAudio> ChatCompletionAudio::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionAudio>(v);
}
json::Value ChatCompletionAudio::to_json(const json::Tristate<ChatCompletionAudio>& audio) {
  return json::to_value(audio);
}

json::ReadResult<FunctionCall> FunctionCall::from_json(const json::Value& v) {
  return json::from_value<FunctionCall>(v);
}
json::Value FunctionCall::to_json(const json::Tristate<FunctionCall>& call) { return json::to_value(call); }

}  // namespace norvane::protocol::openai_compat
