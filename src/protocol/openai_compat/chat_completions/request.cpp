/*
 * Out-of-line entry points for the chat request: parsing a whole text, appending compact JSON to a
 * caller's string, deep copying, and reading a string list. Each is a thin call into the record
 * framework.
 */
#include "protocol/openai_compat/chat_completions/request.hpp"

#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

json::Value ChatCompletionRequestMessageContent::to_json(
    const json::Tristate<ChatCompletionRequestMessageContent>& content) {
  return json::to_value(content);
}

json::Value ChatCompletionStreamOptions::to_json(const json::Tristate<ChatCompletionStreamOptions>& options) {
  return json::to_value(options);
}

json::ReadResult<CreateChatCompletionRequest> CreateChatCompletionRequest::parse(std::string_view text) {
  return json::read<CreateChatCompletionRequest>(text);
}

// The text is appended, so anything already in `out` stays in front of it.
void CreateChatCompletionRequest::write_json(const CreateChatCompletionRequest& request, std::string& out) {
  json::write(out, request);
}

CreateChatCompletionRequest CreateChatCompletionRequest::clone(const CreateChatCompletionRequest& request) {
  // Every member owns what it holds (strings, lists, records, JSON values), so a copy shares nothing.
  return request;
}

json::ReadResult<std::vector<std::string>> strings_from_json(const json::Value& v) {
  return json::from_value<std::vector<std::string>>(v);
}

}  // namespace norvane::protocol::openai_compat
