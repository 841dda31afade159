#pragma once
// The caller's chat request: model or candidate models, the conversation, sampling and tool settings, and
// every key the request does not declare.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/content_parts.hpp"
#include "protocol/openai_compat/chat_completions/tool_calls.hpp"
#include "protocol/openai_compat/chat_completions/tools.hpp"

namespace norvane::protocol::openai_compat {

// A message's content: one string, or a list of parts (tried in this order; null is the Tristate's own).
struct ChatCompletionRequestMessageContent {
  std::variant<std::string, std::vector<ChatCompletionRequestMessageContentPart>> value;

  static json::Value to_json(const json::Tristate<ChatCompletionRequestMessageContent>& content);
};

// One stop sequence or a list of them (tried in this order).
struct ChatCompletionStop {
  std::variant<std::string, std::vector<std::string>> value;
};

struct ChatCompletionStreamOptions {
  std::optional<bool> include_usage;
  json::Object extra;

  // A present value: null for null, else the object.
  static json::Value to_json(const json::Tristate<ChatCompletionStreamOptions>& options);
};

struct ChatCompletionRequestMessage {
  std::string role;  // any text; not compared with the role names
  json::Tristate<ChatCompletionRequestMessageContent> content;
  std::optional<std::vector<ChatCompletionMessageToolCallUnion>> tool_calls;
  std::optional<std::string> tool_call_id;
  json::Object extra;  // `name` among the rest
};

struct CreateChatCompletionRequest {
  std::string model;  // empty when the request names none
  std::optional<std::vector<std::string>> models;
  std::vector<ChatCompletionRequestMessage> messages;
  json::Tristate<double> temperature;
  json::Tristate<std::uint32_t> max_tokens;
  json::Tristate<double> top_p;
  json::Tristate<ChatCompletionStop> stop;
  std::optional<bool> stream;
  json::Tristate<ChatCompletionStreamOptions> stream_options;
  std::optional<std::vector<ChatCompletionTool>> tools;
  std::optional<ChatCompletionToolChoiceOption> tool_choice;
  std::optional<ChatCompletionResponseFormat> response_format;
  json::Tristate<std::string> reasoning_effort;
  json::Object extra;

  // Reads one request from a whole JSON text.
  static json::ReadResult<CreateChatCompletionRequest> parse(std::string_view text);
  // Appends the request as compact JSON text.
  static void write_json(const CreateChatCompletionRequest& request, std::string& out);
  // An independent deep copy, one per failover candidate.
  static CreateChatCompletionRequest clone(const CreateChatCompletionRequest& request);
};

// Reads a list of strings (a stop list, for one) back from a JSON value.
json::ReadResult<std::vector<std::string>> strings_from_json(const json::Value& v);

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Untagged<protocol::openai_compat::ChatCompletionRequestMessageContent> {
  static constexpr std::string_view name = "ChatCompletionRequestMessageContent";
};
template <>
struct Untagged<protocol::openai_compat::ChatCompletionStop> {
  static constexpr std::string_view name = "ChatCompletionStop";
};
template <>
struct Record<protocol::openai_compat::ChatCompletionStreamOptions> {
  using R = protocol::openai_compat::ChatCompletionStreamOptions;
  static constexpr std::string_view name = "ChatCompletionStreamOptions";
  static constexpr auto fields = json::fields(field<"include_usage">(&R::include_usage));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionRequestMessage> {
  using R = protocol::openai_compat::ChatCompletionRequestMessage;
  static constexpr std::string_view name = "ChatCompletionRequestMessage";
  static constexpr auto fields = json::fields(field<"role">(&R::role), field<"content">(&R::content),
                                              field<"tool_calls">(&R::tool_calls),
                                              field<"tool_call_id">(&R::tool_call_id));
};
template <>
struct Record<protocol::openai_compat::CreateChatCompletionRequest> {
  using R = protocol::openai_compat::CreateChatCompletionRequest;
  static constexpr std::string_view name = "CreateChatCompletionRequest";
  static constexpr auto fields = json::fields(
      field<"model">(&R::model, defaulted), field<"models">(&R::models), field<"messages">(&R::messages),
      field<"temperature">(&R::temperature), field<"max_tokens">(&R::max_tokens), field<"top_p">(&R::top_p),
      field<"stop">(&R::stop), field<"stream">(&R::stream), field<"stream_options">(&R::stream_options),
      field<"tools">(&R::tools), field<"tool_choice">(&R::tool_choice),
      field<"response_format">(&R::response_format), field<"reasoning_effort">(&R::reasoning_effort));
};

}  // namespace norvane::json
