/*
 * Declares the content block kinds and how each one maps to JSON. Each kind is a struct of its
 * declared members plus `extra`, which holds any member not declared. The Record specializations
 * list the declared keys, and Tagged<ContentBlock> lists the `type` tags in the order of the
 * variant's alternatives. A block whose tag is none of these is kept whole as a json::Value, the
 * variant's last alternative.
 */
#pragma once
// The unit of content: turns of a request, the system prompt, a reply, a tool result's nested content and a
// content_block_start event all carry content blocks.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/anthropic/messages/source.hpp"
#include "protocol/anthropic/messages/tool_blocks.hpp"

namespace norvane::protocol::anthropic {

struct TextBlock {
  std::string text;
  // A Tristate keeps three cases apart: a missing member, an explicit null and a marker. A null
  // that arrives is therefore written back as null rather than dropped.
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};
struct ImageBlock {
  Source source;
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};
struct DocumentBlock {
  Source source;
  json::Tristate<std::string> title;
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};
// Thinking blocks declare no `cache_control`: one that comes along stays in `extra`.
struct ThinkingBlock {
  std::string thinking;
  // This is a plain optional, so a missing signature and a null one read alike.
  std::optional<std::string> signature;
  json::Object extra;
};
struct RedactedThinkingBlock {
  std::string data;
  json::Object extra;
};

// Tagged by `type`; a block of a kind not declared here travels whole as its JSON object.
struct ContentBlock {
  // The first seven alternatives line up, in order, with the seven tags in Tagged<ContentBlock>.
  // Reordering either list alone would read blocks into the wrong struct. The trailing json::Value
  // takes any other tag.
  std::variant<TextBlock, ImageBlock, DocumentBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock,
               RedactedThinkingBlock, json::Value>
      value;

  // Takes the value by value so that the array's elements can be moved into the blocks rather than
  // copied.
  static json::ReadResult<std::vector<ContentBlock>> list_from_json(json::Value v);
  static json::Value to_json(const ContentBlock& block);
  static json::Value list_to_json(const std::vector<ContentBlock>& blocks);
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::TextBlock> {
  using T = protocol::anthropic::TextBlock;
  static constexpr std::string_view name = "TextBlock";
  // `extra` is not listed: it is not a declared key, only the holder for members that match no
  // declared key.
  static constexpr auto fields = json::fields(field<"text">(&T::text), field<"cache_control">(&T::cache_control));
};
template <>
struct Record<protocol::anthropic::ImageBlock> {
  using T = protocol::anthropic::ImageBlock;
  static constexpr std::string_view name = "ImageBlock";
  static constexpr auto fields =
      json::fields(field<"source">(&T::source), field<"cache_control">(&T::cache_control));
};
template <>
struct Record<protocol::anthropic::DocumentBlock> {
  using T = protocol::anthropic::DocumentBlock;
  static constexpr std::string_view name = "DocumentBlock";
  static constexpr auto fields = json::fields(field<"source">(&T::source), field<"title">(&T::title),
                                              field<"cache_control">(&T::cache_control));
};
template <>
struct Record<protocol::anthropic::ThinkingBlock> {
  using T = protocol::anthropic::ThinkingBlock;
  static constexpr std::string_view name = "ThinkingBlock";
  static constexpr auto fields = json::fields(field<"thinking">(&T::thinking), field<"signature">(&T::signature));
};
template <>
struct Record<protocol::anthropic::RedactedThinkingBlock> {
  using T = protocol::anthropic::RedactedThinkingBlock;
  static constexpr std::string_view name = "RedactedThinkingBlock";
  static constexpr auto fields = json::fields(field<"data">(&T::data));
};
template <>
struct Tagged<protocol::anthropic::ContentBlock> {
  // The position of each tag is the index of its variant alternative; for example, "tool_result"
  // at position 4 selects ToolResultBlock.
  static constexpr std::array<std::string_view, 7> tags{"text",        "image",    "document",         "tool_use",
                                                        "tool_result", "thinking", "redacted_thinking"};
};

}  // namespace norvane::json
