/*
 * Request-side tool records and the two untagged unions built over them, with one Record
 * specialization per struct naming its JSON keys. A tool wraps an optional FunctionObject. A tool
 * choice is a named choice, a bare string or any other JSON value. A response format is either the
 * schema-carrying shape or the simple one. Parameter and output schemas are held as raw
 * json::Value and are carried on unchecked.
 */
#pragma once
// A request's tools, its tool choice and its response format. A response format whose `json_schema` does not
// read falls back to the simple format, which keeps that `json_schema` whole among its undeclared keys.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

struct FunctionObject {
  std::string name;
  std::optional<std::string> description;
  // Optional raw value, so an absent key and an explicit schema stay distinct and the schema is
  // forwarded as received.
  std::optional<json::Value> parameters;  // the caller's argument schema, kept as read
  // Tristate keeps absent, explicit null and a boolean apart, so a null sent by the caller can be
  // passed on as null.
  json::Tristate<bool> strict;
  json::Object extra;

};

// `type` is a free string that nothing here compares. `function` is optional, so a tool with no
// function object still fits this struct.
struct ChatCompletionTool {
  std::string type;
  std::optional<FunctionObject> function;
  json::Object extra;

  static json::ReadResult<ChatCompletionTool> from_json(const json::Value& v);
  static json::Value to_json(const ChatCompletionTool& tool);
  static json::Value list_to_json(const std::vector<ChatCompletionTool>& tools);
};

// Holds only the chosen function's name; any other keys end up outside the listed fields.
struct ToolChoiceFunction {
  std::string name;
  json::Object extra;
};

struct ChatCompletionToolChoiceOption;

struct ChatCompletionNamedToolChoice {
  std::string type;
  ToolChoiceFunction function;
  json::Object extra;
};

// Tried in this order: a named choice, a mode (any string), then any other value kept whole.
struct ChatCompletionToolChoiceOption {
  // The json::Value alternative is last and takes whatever the first two do not; a number such as
  // 3 is neither an object nor a string, so it lands there, and this union refuses no well-formed
  // value.
  std::variant<ChatCompletionNamedToolChoice, std::string, json::Value> value;

  static json::ReadResult<ChatCompletionToolChoiceOption> from_json(const json::Value& v);
  static json::Value to_json(const ChatCompletionToolChoiceOption& choice);
};

struct JsonSchemaDefinition {
  std::string name;
  std::optional<std::string> description;
  std::optional<json::Value> schema;  // kept as read, not checked
  // Tristate for the same reason as FunctionObject::strict: null and absent are written
  // differently.
  json::Tristate<bool> strict;
  json::Object extra;
};

struct ChatCompletionResponseFormat;

struct ResponseFormatJsonSchema {
  std::string type;
  // Not optional, so every value of this alternative carries a definition, even an empty one.
  JsonSchemaDefinition json_schema;
  json::Object extra;
};

struct ResponseFormatSimple {
  std::string type;
  json::Object extra;
};

// Tried in this order: the JSON-schema format, then the simple one; nothing else is accepted.
struct ChatCompletionResponseFormat {
  // The schema shape goes first because the simple shape would also read a schema format, keeping
  // json_schema only as an undeclared key rather than as a JsonSchemaDefinition.
  std::variant<ResponseFormatJsonSchema, ResponseFormatSimple> value;

  static json::ReadResult<ChatCompletionResponseFormat> from_json(const json::Value& v);
  static json::Value to_json(const ChatCompletionResponseFormat& format);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::FunctionObject> {
  using R = protocol::openai_compat::FunctionObject;
  static constexpr std::string_view name = "FunctionObject";
  // parameters goes through the raw-value codec, so nested schema keys are never matched against
  // any record.
  static constexpr auto fields = json::fields(field<"name">(&R::name), field<"description">(&R::description),
                                              field<"parameters">(&R::parameters), field<"strict">(&R::strict));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionTool> {
  using R = protocol::openai_compat::ChatCompletionTool;
  static constexpr std::string_view name = "ChatCompletionTool";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"function">(&R::function));
};
template <>
struct Record<protocol::openai_compat::ToolChoiceFunction> {
  using R = protocol::openai_compat::ToolChoiceFunction;
  static constexpr std::string_view name = "ToolChoiceFunction";
  // Only name is declared, so a choice's function object needs nothing more to read.
  static constexpr auto fields = json::fields(field<"name">(&R::name));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionNamedToolChoice> {
  using R = protocol::openai_compat::ChatCompletionNamedToolChoice;
  static constexpr std::string_view name = "ChatCompletionNamedToolChoice";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"function">(&R::function));
};
template <>
struct Untagged<protocol::openai_compat::ChatCompletionToolChoiceOption> {
  static constexpr std::string_view name = "ChatCompletionToolChoiceOption";
};
template <>
struct Record<protocol::openai_compat::JsonSchemaDefinition> {
  using R = protocol::openai_compat::JsonSchemaDefinition;
  static constexpr std::string_view name = "JsonSchemaDefinition";
  static constexpr auto fields = json::fields(field<"name">(&R::name), field<"description">(&R::description),
                                              field<"schema">(&R::schema), field<"strict">(&R::strict));
};
template <>
struct Record<protocol::openai_compat::ResponseFormatJsonSchema> {
  using R = protocol::openai_compat::ResponseFormatJsonSchema;
  static constexpr std::string_view name = "ResponseFormatJsonSchema";
  static constexpr auto fields = json::fields(field<"type">(&R::type), field<"json_schema">(&R::json_schema));
};
template <>
struct Record<protocol::openai_compat::ResponseFormatSimple> {
  using R = protocol::openai_compat::ResponseFormatSimple;
  static constexpr std::string_view name = "ResponseFormatSimple";
  // Only type is declared, which is why this shape reads so broadly and must come second in the
  // union.
  static constexpr auto fields = json::fields(field<"type">(&R::type));
};
template <>
struct Untagged<protocol::openai_compat::ChatCompletionResponseFormat> {
  static constexpr std::string_view name = "ChatCompletionResponseFormat";
};

}  // namespace norvane::json
