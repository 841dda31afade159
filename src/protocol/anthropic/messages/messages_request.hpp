/*
 * Declares the request body records and the readers for the parts a renderer takes back: tools,
 * tool choice, thinking and output config. ToolChoice and ThinkingConfig choose an alternative by
 * their tag's position in the Tagged list, and keep an unknown tag as a json::Value. Tool is
 * untagged and falls back to a json::Value in the same way. Each record keeps its undeclared
 * members in `extra`.
 */
#pragma once
// The body of a messages request. A whole request is only ever written; the renderer reads single parts of
// it back from the Anthropic fields a caller kept, with the readers below.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/anthropic/messages/content_block.hpp"
#include "protocol/anthropic/messages/source.hpp"

namespace norvane::protocol::anthropic {

// The two TextOrBlocks aliases differ only by this tag type, which makes MessageContent and
// SystemPrompt distinct types.
struct MessageContentName {
  static constexpr std::string_view value = "MessageContent";
};
struct SystemPromptName {
  static constexpr std::string_view value = "SystemPrompt";
};
using MessageContent = TextOrBlocks<MessageContentName>;
using SystemPrompt = TextOrBlocks<SystemPromptName>;

struct RequestMessage {
  std::string role;
  MessageContent content;
  json::Object extra;
};

// No `type` field: a kept tool that carries one keeps it in `extra`.
struct CustomTool {
  std::string name;
  std::optional<std::string> description;
  json::Value input_schema;  // required; null is a value here
  std::optional<bool> strict;
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};

// Untagged: whatever does not read as a custom tool is kept unchanged, so reading never fails.
struct Tool {
  // CustomTool is tried first. A tool of any other shape lands in the json::Value alternative and
  // is written back unchanged.
  std::variant<CustomTool, json::Value> value;

  static json::ReadResult<Tool> from_json(const json::Value& v);
};

// This one body serves the "auto", "any" and "none" choices; the variant index records which tag
// it came from.
struct ToolChoiceMode {
  std::optional<bool> disable_parallel_tool_use;
  json::Object extra;
};
struct ToolChoiceTool {
  std::string name;
  std::optional<bool> disable_parallel_tool_use;
  json::Object extra;
};

// Tagged by `type`. Three tags share one body, so the alternatives are told apart by index, named here.
struct ToolChoice {
  // The enumerators equal the variant indices, so `value.index() == ToolChoice::Any` tests for the
  // "any" choice. Other (4) is the json::Value kept for an unknown tag.
  enum Kind : std::size_t { Auto, Any, None, Tool, Other };
  // Because ToolChoiceMode occurs three times, std::get<ToolChoiceMode>(value) does not compile.
  // Use std::get<ToolChoice::Auto>(value) or compare index() with a Kind instead.
  std::variant<ToolChoiceMode, ToolChoiceMode, ToolChoiceMode, ToolChoiceTool, json::Value> value;

  static json::ReadResult<ToolChoice> from_json(json::Value v);
};

struct ThinkingEnabled {
  // Holds 0 only until the field is read.
  std::uint32_t budget_tokens = 0;
  std::optional<std::string> display;
  json::Object extra;
};
struct ThinkingAdaptive {
  std::optional<std::string> display;
  json::Object extra;
};
// Has no declared members; the tag alone says that thinking is off.
struct ThinkingDisabled {
  json::Object extra;
};

// Tagged by `type`.
struct ThinkingConfig {
  std::variant<ThinkingEnabled, ThinkingAdaptive, ThinkingDisabled, json::Value> value;

  static json::ReadResult<ThinkingConfig> from_json(json::Value v);
};

// `type` here is a plain required field, not a union tag.
struct OutputFormat {
  // `type` is an ordinary required field: a format whose `type` is missing fails to read instead
  // of falling back.
  std::string type;
  std::optional<json::Value> schema;
  json::Object extra;
};
struct OutputConfig {
  std::optional<OutputFormat> format;
  std::optional<std::string> effort;
  json::Object extra;

  static json::ReadResult<OutputConfig> from_json(const json::Value& v);
};

// Only written, never read whole. Every member but `extra` is listed in its Record, and the
// optional members are left out of the text when they are empty.
struct MessagesRequest {
  std::string model;
  std::vector<RequestMessage> messages;
  std::uint32_t max_tokens = 0;
  std::optional<SystemPrompt> system;
  std::optional<double> temperature;  // a value that is not finite is written as null
  std::optional<double> top_p;
  std::optional<std::vector<std::string>> stop_sequences;
  std::optional<bool> stream;
  std::optional<std::vector<Tool>> tools;
  std::optional<ToolChoice> tool_choice;
  std::optional<ThinkingConfig> thinking;
  std::optional<OutputConfig> output_config;
  // Members a caller kept that this record does not declare; they are written along with the
  // declared keys.
  json::Object extra;

  // The request body as compact JSON text.
  static std::string write_json(const MessagesRequest& request);
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::RequestMessage> {
  using T = protocol::anthropic::RequestMessage;
  static constexpr std::string_view name = "RequestMessage";
  static constexpr auto fields = json::fields(field<"role">(&T::role), field<"content">(&T::content));
};
template <>
struct Record<protocol::anthropic::CustomTool> {
  using T = protocol::anthropic::CustomTool;
  static constexpr std::string_view name = "CustomTool";
  static constexpr auto fields = json::fields(
      field<"name">(&T::name), field<"description">(&T::description), field<"input_schema">(&T::input_schema),
      field<"strict">(&T::strict), field<"cache_control">(&T::cache_control));
};
template <>
struct Untagged<protocol::anthropic::Tool> {
  static constexpr std::string_view name = "Tool";
};
template <>
struct Record<protocol::anthropic::ToolChoiceMode> {
  static constexpr std::string_view name = "ToolChoiceMode";
  static constexpr auto fields = json::fields(
      field<"disable_parallel_tool_use">(&protocol::anthropic::ToolChoiceMode::disable_parallel_tool_use));
};
template <>
struct Record<protocol::anthropic::ToolChoiceTool> {
  using T = protocol::anthropic::ToolChoiceTool;
  static constexpr std::string_view name = "ToolChoiceTool";
  static constexpr auto fields = json::fields(
      field<"name">(&T::name), field<"disable_parallel_tool_use">(&T::disable_parallel_tool_use));
};
template <>
struct Tagged<protocol::anthropic::ToolChoice> {
  // Four tags cover five alternatives. The index of a tag here is its Kind, and any other tag
  // becomes Other.
  static constexpr std::array<std::string_view, 4> tags{"auto", "any", "none", "tool"};
};
template <>
struct Record<protocol::anthropic::ThinkingEnabled> {
  using T = protocol::anthropic::ThinkingEnabled;
  static constexpr std::string_view name = "ThinkingEnabled";
  static constexpr auto fields = json::fields(field<"budget_tokens">(&T::budget_tokens), field<"display">(&T::display));
};
template <>
struct Record<protocol::anthropic::ThinkingAdaptive> {
  static constexpr std::string_view name = "ThinkingAdaptive";
  static constexpr auto fields = json::fields(field<"display">(&protocol::anthropic::ThinkingAdaptive::display));
};
template <>
struct Record<protocol::anthropic::ThinkingDisabled> {
  static constexpr std::string_view name = "ThinkingDisabled";
  // An empty field list: only the tag and any `extra` members remain.
  static constexpr auto fields = json::fields();
};
template <>
struct Tagged<protocol::anthropic::ThinkingConfig> {
  // Same position rule as ToolChoice: "adaptive" at 1 selects ThinkingAdaptive.
  static constexpr std::array<std::string_view, 3> tags{"enabled", "adaptive", "disabled"};
};
template <>
struct Record<protocol::anthropic::OutputFormat> {
  using T = protocol::anthropic::OutputFormat;
  static constexpr std::string_view name = "OutputFormat";
  static constexpr auto fields = json::fields(field<"type">(&T::type), field<"schema">(&T::schema));
};
template <>
struct Record<protocol::anthropic::OutputConfig> {
  using T = protocol::anthropic::OutputConfig;
  static constexpr std::string_view name = "OutputConfig";
  static constexpr auto fields = json::fields(field<"format">(&T::format), field<"effort">(&T::effort));
};
template <>
struct Record<protocol::anthropic::MessagesRequest> {
  using T = protocol::anthropic::MessagesRequest;
  static constexpr std::string_view name = "MessagesRequest";
  static constexpr auto fields = json::fields(
      field<"model">(&T::model), field<"messages">(&T::messages), field<"max_tokens">(&T::max_tokens),
      field<"system">(&T::system), field<"temperature">(&T::temperature), field<"top_p">(&T::top_p),
      field<"stop_sequences">(&T::stop_sequences), field<"stream">(&T::stream), field<"tools">(&T::tools),
      field<"tool_choice">(&T::tool_choice), field<"thinking">(&T::thinking),
      field<"output_config">(&T::output_config));
};

}  // namespace norvane::json
