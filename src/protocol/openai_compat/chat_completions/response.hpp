/*
 * Declares the whole chat reply and its choices and binds both to JSON with Record field lists.
 * Each choice nests the reply message, its logprobs and its finish reason. Reading goes through
 * parse on the body text. Writing goes through the two write_json overloads, one returning a new
 * string and one appending to a caller's. `extra` on each type is not in either field list.
 */
#pragma once
// The whole (not streamed) reply: read from a provider's body in one pass, written for the caller as text and
// for the gateway as a JSON value.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/logprobs.hpp"
#include "protocol/openai_compat/chat_completions/moderation.hpp"
#include "protocol/openai_compat/chat_completions/response_message.hpp"
#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::protocol::openai_compat {

struct Choice {
  std::string finish_reason;
  // Starts at 0; a read takes the wire's value as given.
  std::uint32_t index = 0;
  json::Tristate<ChoiceLogprobs> logprobs;
  ChatCompletionResponseMessage message;
  json::Object extra;
};

struct CreateChatCompletionResponse {
  std::string id;
  std::vector<Choice> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;  // any text; "chat.completion" is not required
  // Tristate keeps a null moderation apart from an absent one, unlike `usage` below.
  json::Tristate<ChatCompletionModeration> moderation;
  json::Tristate<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  std::optional<CompletionUsage> usage;  // a null usage reads as absent here
  json::Object extra;

  static json::ReadResult<CreateChatCompletionResponse> parse(std::string_view body);
  static std::string write_json(const CreateChatCompletionResponse& reply);
  // Appends to `out`; the string-returning overload calls this one with a fresh string.
  static void write_json(const CreateChatCompletionResponse& reply, std::string& out);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::Choice> {
  using R = protocol::openai_compat::Choice;
  static constexpr std::string_view name = "Choice";
  static constexpr auto fields = json::fields(field<"finish_reason">(&R::finish_reason), field<"index">(&R::index),
                                              field<"logprobs">(&R::logprobs), field<"message">(&R::message));
};
template <>
struct Record<protocol::openai_compat::CreateChatCompletionResponse> {
  using R = protocol::openai_compat::CreateChatCompletionResponse;
  static constexpr std::string_view name = "CreateChatCompletionResponse";
  static constexpr auto fields = json::fields(
      field<"id">(&R::id), field<"choices">(&R::choices), field<"created">(&R::created), field<"model">(&R::model),
      field<"object">(&R::object), field<"moderation">(&R::moderation), field<"service_tier">(&R::service_tier),
      field<"system_fingerprint">(&R::system_fingerprint), field<"usage">(&R::usage));
};

}  // namespace norvane::json
