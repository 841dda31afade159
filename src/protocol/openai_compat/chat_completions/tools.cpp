/*
 * Readers and writers for a request's tools, tool choice and response format, each a single call
 * into the generic codec. The two unions resolve through their Untagged specializations in the
 * order the header states, so reordering a variant's alternatives changes what a given JSON value
 * reads as.
 */
#include "protocol/openai_compat/chat_completions/tools.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<ChatCompletionTool> ChatCompletionTool::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionTool>(v);
}
json::Value ChatCompletionTool::to_json(const ChatCompletionTool& tool) { return json::to_value(tool); }
json::Value ChatCompletionTool::list_to_json(const std::vector<ChatCompletionTool>& tools) {
  return json::to_value(tools);
}

json::ReadResult<ChatCompletionToolChoiceOption> ChatCompletionToolChoiceOption::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionToolChoiceOption>(v);
}
json::Value ChatCompletionToolChoiceOption::to_json(const ChatCompletionToolChoiceOption& choice) {
  return json::to_value(choice);
}

json::ReadResult<ChatCompletionResponseFormat> ChatCompletionResponseFormat::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionResponseFormat>(v);
}
json::Value ChatCompletionResponseFormat::to_json(const ChatCompletionResponseFormat& format) {
  return json::to_value(format);
}

}  // namespace norvane::protocol::openai_compat
