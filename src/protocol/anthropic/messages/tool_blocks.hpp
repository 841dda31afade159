#pragma once
// The two content blocks of tool calling. A tool result's content may again be a list of blocks of any kind,
// so this header is completed by content_block.hpp: include that one to read or write these blocks.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/anthropic/messages/source.hpp"

namespace norvane::protocol::anthropic {

struct ContentBlock;

// A text or a list of content blocks, untagged on the wire: a string is the text, an array the blocks.
// `Name` names the union in its failure text.
template <class Name>
struct TextOrBlocks {
  std::variant<std::string, std::vector<ContentBlock>> value;

  static json::ReadResult<TextOrBlocks> from_json(const json::Value& v) { return json::from_value<TextOrBlocks>(v); }
};

struct ToolResultContentName {
  static constexpr std::string_view value = "ToolResultContent";
};
using ToolResultContent = TextOrBlocks<ToolResultContentName>;

struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;  // the arguments exactly as sent, null and scalars included
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};

struct ToolResultBlock {
  std::string tool_use_id;
  std::optional<ToolResultContent> content;
  std::optional<bool> is_error;
  json::Tristate<CacheControl> cache_control;
  json::Object extra;
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <class Name>
struct Untagged<protocol::anthropic::TextOrBlocks<Name>> {
  static constexpr std::string_view name = Name::value;
};
template <>
struct Record<protocol::anthropic::ToolUseBlock> {
  using T = protocol::anthropic::ToolUseBlock;
  static constexpr std::string_view name = "ToolUseBlock";
  static constexpr auto fields = json::fields(field<"id">(&T::id), field<"name">(&T::name),
                                              field<"input">(&T::input), field<"cache_control">(&T::cache_control));
};
template <>
struct Record<protocol::anthropic::ToolResultBlock> {
  using T = protocol::anthropic::ToolResultBlock;
  static constexpr std::string_view name = "ToolResultBlock";
  static constexpr auto fields =
      json::fields(field<"tool_use_id">(&T::tool_use_id), field<"content">(&T::content),
                   field<"is_error">(&T::is_error), field<"cache_control">(&T::cache_control));
};

}  // namespace norvane::json
