#pragma once
// The piece of the assistant message that one stream chunk adds, with its tool-call fragments. Every field of
// a fragment but its `index` may be missing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

struct DeltaFunctionCall {
  std::optional<std::string> arguments;
  std::optional<std::string> name;
  json::Object extra;

  static json::ReadResult<DeltaFunctionCall> from_json(const json::Value& v);
  static json::Value to_json(const DeltaFunctionCall& call);
};

// The same shape as DeltaFunctionCall, kept as a record of its own.
struct ToolCallChunkFunction {
  std::optional<std::string> arguments;  // a piece of the arguments' JSON text
  std::optional<std::string> name;
  json::Object extra;
};

struct ChatCompletionMessageToolCallChunk {
  std::uint32_t index = 0;
  std::optional<std::string> id;
  std::optional<ToolCallChunkFunction> function;
  std::optional<std::string> type;
  json::Object extra;  // a `custom` object among the rest: a fragment has no custom variant

  static json::ReadResult<ChatCompletionMessageToolCallChunk> from_json(const json::Value& v);
  static json::Value to_json(const ChatCompletionMessageToolCallChunk& chunk);
};

struct ChatCompletionStreamResponseDelta {
  json::Tristate<std::string> content;
  std::optional<DeltaFunctionCall> function_call;
  json::Tristate<std::string> refusal;
  std::optional<std::string> role;
  std::optional<std::vector<ChatCompletionMessageToolCallChunk>> tool_calls;
  json::Object extra;
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::DeltaFunctionCall> {
  using R = protocol::openai_compat::DeltaFunctionCall;
  static constexpr std::string_view name = "DeltaFunctionCall";
  static constexpr auto fields = json::fields(field<"arguments">(&R::arguments), field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ToolCallChunkFunction> {
  using R = protocol::openai_compat::ToolCallChunkFunction;
  static constexpr std::string_view name = "ToolCallChunkFunction";
  static constexpr auto fields = json::fields(field<"arguments">(&R::arguments), field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionMessageToolCallChunk> {
  using R = protocol::openai_compat::ChatCompletionMessageToolCallChunk;
  static constexpr std::string_view name = "ChatCompletionMessageToolCallChunk";
  static constexpr auto fields = json::fields(field<"index">(&R::index), field<"id">(&R::id),
                                              field<"function">(&R::function), field<"type">(&R::type));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionStreamResponseDelta> {
  using R = protocol::openai_compat::ChatCompletionStreamResponseDelta;
  static constexpr std::string_view name = "ChatCompletionStreamResponseDelta";
  static constexpr auto fields =
      json::fields(field<"content">(&R::content), field<"function_call">(&R::function_call),
                   field<"refusal">(&R::refusal), field<"role">(&R::role), field<"tool_calls">(&R::tool_calls));
};

}  // namespace norvane::json
