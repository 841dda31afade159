#pragma once
// One increment to the content block that a content_block_delta event names by its index.
#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "json/record.hpp"

namespace norvane::protocol::anthropic {

struct TextDelta {
  std::string text;
  json::Object extra;
};
// A fragment of the tool call's input as JSON text, kept exactly as sent (it is rarely valid JSON alone).
struct InputJsonDelta {
  std::string partial_json;
  json::Object extra;
};
struct ThinkingDelta {
  std::string thinking;
  json::Object extra;
};
struct SignatureDelta {
  std::string signature;
  json::Object extra;
};

// Tagged by `type`; a delta of a kind not declared here travels whole as its JSON object.
struct ContentBlockDelta {
  std::variant<TextDelta, InputJsonDelta, ThinkingDelta, SignatureDelta, json::Value> value;

  static json::Value to_json(const ContentBlockDelta& delta);
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::TextDelta> {
  static constexpr std::string_view name = "TextDelta";
  static constexpr auto fields = json::fields(field<"text">(&protocol::anthropic::TextDelta::text));
};
template <>
struct Record<protocol::anthropic::InputJsonDelta> {
  static constexpr std::string_view name = "InputJsonDelta";
  static constexpr auto fields =
      json::fields(field<"partial_json">(&protocol::anthropic::InputJsonDelta::partial_json));
};
template <>
struct Record<protocol::anthropic::ThinkingDelta> {
  static constexpr std::string_view name = "ThinkingDelta";
  static constexpr auto fields = json::fields(field<"thinking">(&protocol::anthropic::ThinkingDelta::thinking));
};
template <>
struct Record<protocol::anthropic::SignatureDelta> {
  static constexpr std::string_view name = "SignatureDelta";
  static constexpr auto fields =
      json::fields(field<"signature">(&protocol::anthropic::SignatureDelta::signature));
};
template <>
struct Tagged<protocol::anthropic::ContentBlockDelta> {
  static constexpr std::array<std::string_view, 4> tags{"text_delta", "input_json_delta", "thinking_delta",
                                                        "signature_delta"};
};

}  // namespace norvane::json
