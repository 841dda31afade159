/*
 * Out-of-line JSON entry points for the request content parts. Each forwards to the record
 * framework, so the keys read and written are the ones named in the header's Record field lists.
 */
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

// Reads the whole array in one call, each element through the part union.
json::ReadResult<std::vector<ChatCompletionRequestMessageContentPart>>
ChatCompletionRequestMessageContentPart::list_from_json(const json::Value& v) {
  return json::from_value<std::vector<ChatCompletionRequestMessageContentPart>>(v);
}

}  // namespace norvane::protocol::openai_compat
