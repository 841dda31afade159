#pragma once
// Tool calls of a request's assistant messages and of a reply message: a function call or a custom tool call,
// told apart by their keys alone (the `type` text is carried, never compared).
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace norvane::protocol::openai_compat {

struct Function {
  std::string arguments;  // JSON text held as a string, never parsed here
  std::string name;
  json::Object extra;
};

struct ChatCompletionMessageToolCall {
  std::string id;
  std::string type;
  Function function;
  json::Object extra;
};

struct Custom {
  std::string input;
  std::string name;
  json::Object extra;
};

struct ChatCompletionMessageCustomToolCall {
  std::string id;
  std::string type;
  Custom custom;
  json::Object extra;
};

// Tried in this order: a function call, then a custom call.
struct ChatCompletionMessageToolCallUnion {
  std::variant<ChatCompletionMessageToolCall, ChatCompletionMessageCustomToolCall> value;

  static json::ReadResult<ChatCompletionMessageToolCallUnion> from_json(const json::Value& v);
  static json::Value to_json(const ChatCompletionMessageToolCallUnion& call);
  static json::Value list_to_json(const std::vector<ChatCompletionMessageToolCallUnion>& calls);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::Function> {
  using R = protocol::openai_compat::Function;
  static constexpr std::string_view name = "Function";
  static constexpr auto fields = json::fields(field<"arguments">(&R::arguments), field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionMessageToolCall> {
  using R = protocol::openai_compat::ChatCompletionMessageToolCall;
  static constexpr std::string_view name = "ChatCompletionMessageToolCall";
  static constexpr auto fields =
      json::fields(field<"id">(&R::id), field<"type">(&R::type), field<"function">(&R::function));
};
template <>
struct Record<protocol::openai_compat::Custom> {
  using R = protocol::openai_compat::Custom;
  static constexpr std::string_view name = "Custom";
  static constexpr auto fields = json::fields(field<"input">(&R::input), field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionMessageCustomToolCall> {
  using R = protocol::openai_compat::ChatCompletionMessageCustomToolCall;
  static constexpr std::string_view name = "ChatCompletionMessageCustomToolCall";
  static constexpr auto fields =
      json::fields(field<"id">(&R::id), field<"type">(&R::type), field<"custom">(&R::custom));
};
template <>
struct Untagged<protocol::openai_compat::ChatCompletionMessageToolCallUnion> {
  static constexpr std::string_view name = "ChatCompletionMessageToolCallUnion";
};

}  // namespace norvane::json
