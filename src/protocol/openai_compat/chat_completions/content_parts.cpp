#include "protocol/openai_compat/chat_completions/content_parts.hpp"

#include "protocol/openai_compat/chat_completions/request.hpp"

namespace norvane::protocol::openai_compat {

json::Value ChatCompletionRequestMessageContentPartFile::to_json(const ChatCompletionRequestMessageContentPartFile& part) {
  return json::to_value(part);
}

json::Value ChatCompletionRequestMessageContentPartRefusal::to_json(
    const ChatCompletionRequestMessageContentPartRefusal& part) {
  return json::to_value(part);
}

json::ReadResult<ChatCompletionRequestMessageContentPart> ChatCompletionRequestMessageContentPart::from_json(
    const json::Value& v) {
  return json::from_value<ChatCompletionRequestMessageContentPart>(v);
}

json::ReadResult<std::vector<ChatCompletionRequestMessageContentPart>>
ChatCompletionRequestMessageContentPart::list_from_json(const json::Value& v) {
  return json::from_value<std::vector<ChatCompletionRequestMessageContentPart>>(v);
}

json::Value ChatCompletionRequestMessageContentPart::to_json(const ChatCompletionRequestMessageContentPart& part) {
  return json::to_value(part);
}

json::Value ChatCompletionRequestMessageContentPart::to_json(
    const json::Tristate<ChatCompletionRequestMessageContent>& content) {
  return ChatCompletionRequestMessageContent::to_json(content);
}

}  // namespace norvane::protocol::openai_compat
