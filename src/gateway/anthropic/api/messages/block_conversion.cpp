/*
 * Converts single neutral request pieces into Anthropic wire values. One template, convert_block,
 * serves both public overloads: given a const block it copies members out, and given a mutable one
 * it moves them out through pass(). Tool results recurse through convert_block for their nested
 * blocks. A block with no Anthropic form gives an empty optional, which callers drop. Input that
 * Anthropic would reject becomes InvalidInput, or NotImplemented for a tool without a schema.
 */
#include "gateway/anthropic/api/messages/block_conversion.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/extensions.hpp"
#include "gateway/anthropic/api/messages/refusals.hpp"
#include "gateway/types/overloaded.hpp"
#include "json/reader.hpp"
#include "json/utf8.hpp"
#include "json/writer.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

using Converted = Result<std::optional<wire::ContentBlock>>;

// A member of a block being converted: moved out when the renderer owns the request, else copied.
template <class T>
decltype(auto) pass(T& member) {
  // When T is deduced as const U, this returns a const reference, so the member is copied.
  // Otherwise it casts to an rvalue and the member is moved from.
  if constexpr (std::is_const_v<T>) return static_cast<const T&>(member);
  else return static_cast<T&&>(member);
}

// A block alternative, held const or not.
template <class T, class U>
concept Held = std::is_same_v<std::remove_const_t<T>, U>;

// Declared ahead because tool_result_content recurses into it before its definition.
template <class Block>
Converted convert_block(Block& block);

// With no hint the Tristate stays absent, so no cache_control is written.
json::Tristate<wire::CacheControl> cache_of(const std::optional<CacheHint>& hint) {
  if (!hint) return {};
  return cache_hint_to_anthropic(*hint);
}

Error bad_arguments(const GatewayBlock::ToolCall& call, std::string_view what) {
  return Error::invalid_input("tool call '" + call.id + "' to '" + call.name + "' has arguments that are " +
                              std::string(what) + ", which Anthropic requires: " + call.arguments);
}

// Anthropic takes a tool call's input as an object; chat completions carries it as text.
Result<json::Value> tool_input(const GatewayBlock::ToolCall& call) {
  // Empty or whitespace-only arguments become an empty object rather than a parse error; for
  // example, "  " gives {}.
  if (json::trim_white_space(call.arguments).empty()) return json::Value(json::Object{});
  auto parsed = json::parse(call.arguments);
  if (!parsed) return fail(bad_arguments(call, "not JSON"));
  // JSON that parses but is not an object is refused; for example, "[1,2]".
  if (!parsed->is_object()) return fail(bad_arguments(call, "valid JSON but not an object"));
  return std::move(*parsed);
}

Error foreign_block(const json::Value& value) {
  const json::Value* type = value.get("type");
  // The block is named by its "type" string when it has one, else by its whole JSON text.
  std::string name = type && type->is_string() ? type->as_string() : json::to_string(value);
  return Error::invalid_input("a '" + name +
                              "' content block has no Anthropic form: it came from another protocol and Anthropic "
                              "would reject it");
}

template <class Blocks>
Result<wire::ToolResultContent> tool_result_content(Blocks& held) {
  // A single uncached text block collapses to plain string content. Several blocks, a cached text
  // or any non-text block becomes a block list.
  if (held.size() == 1)
    if (auto* t = held.front().template get<GatewayBlock::Text>(); t && !t->cache)
      return wire::ToolResultContent{pass(t->text)};
  std::vector<wire::ContentBlock> blocks;
  blocks.reserve(held.size());
  for (auto& b : held) {
    auto converted = convert_block(b);
    if (!converted) return fail(std::move(converted).error());
    // Blocks with no Anthropic form are left out. Any conversion error fails the whole tool
    // result.
    if (*converted) blocks.push_back(std::move(**converted));
  }
  return wire::ToolResultContent{std::move(blocks)};
}

Converted reasoning_block(const GatewayBlock::Reasoning& r) {
  // Only Anthropic's own thinking can go back: another protocol's reasoning has no valid signature.
  if (r.provenance != kAnthropicNamespace) return std::optional<wire::ContentBlock>{};
  return std::visit(
      Overloaded{[](const ReasoningDetail::Text& t) -> Converted {
                   // The thinking text and its signature go back exactly as Anthropic sent them.
                   return std::optional{wire::ContentBlock{wire::ThinkingBlock{t.text, t.signature, {}}}};
                 },
                 [](const ReasoningDetail::Encrypted& e) -> Converted {
                   return std::optional{wire::ContentBlock{wire::RedactedThinkingBlock{e.data, {}}}};
                 },
                 [](const ReasoningDetail::Summary&) -> Converted { return std::optional<wire::ContentBlock>{}; }},
      r.detail.value);
}

}  // namespace

// The type is always "ephemeral", and only the hint's ttl is carried over.
wire::CacheControl cache_hint_to_anthropic(const CacheHint& hint) { return {"ephemeral", hint.ttl, {}}; }

Result<wire::Source> source_to_anthropic(const MediaSource& source) {
  return std::visit(
      Overloaded{[](const MediaSource::Url& u) -> Result<wire::Source> { return wire::Source{wire::UrlSource{u.url, {}}}; },
                 [](const MediaSource::Base64& b) -> Result<wire::Source> {
                   return wire::Source{wire::Base64Source{b.media_type, b.data, {}}};
                 },
                 [](const MediaSource::ProviderFile& f) -> Result<wire::Source> {
                   return fail(Error::invalid_input("file reference '" + f.id +
                                                    "' was issued by another provider's files API, which Anthropic "
                                                    "cannot resolve"));
                 }},
      source.value);
}

Result<wire::Tool> tool_to_anthropic(const GatewayTool& tool) {
  // A null schema is refused rather than sent as an empty one.
  if (tool.schema.is_null()) return fail(Error::not_implemented(kRefuseToolWithoutSchema));
  return wire::Tool{wire::CustomTool{tool.name, tool.description, tool.schema, tool.strict, cache_of(tool.cache), {}}};
}

// The const overload copies every member it needs out of the block.
Converted block_to_content_block(const GatewayBlock& block) { return convert_block(block); }
// The named rvalue is a non-const lvalue here, so convert_block moves members out of it and the
// caller's block is left moved-from.
Converted block_to_content_block(GatewayBlock&& block) { return convert_block(block); }

namespace {

template <class Block>
Converted convert_block(Block& block) {
  using Out = wire::ContentBlock;
  using B = GatewayBlock;
  return std::visit(
      Overloaded{
          [](Held<B::Text> auto& t) -> Converted {
            return std::optional{Out{wire::TextBlock{pass(t.text), cache_of(t.cache), {}}}};
          },
          [](Held<B::Image> auto& i) -> Converted {
            auto source = source_to_anthropic(i.source);
            if (!source) return fail(std::move(source).error());
            return std::optional{Out{wire::ImageBlock{std::move(*source), cache_of(i.cache), {}}}};
          },
          [](Held<B::Audio> auto&) -> Converted { return std::optional<Out>{}; },
          [](Held<B::Document> auto& d) -> Converted {
            auto source = source_to_anthropic(d.source);
            if (!source) return fail(std::move(source).error());
            json::Tristate<std::string> title;
            // A title is written only when the document has one.
            if (d.title) title = pass(*d.title);
            return std::optional{Out{wire::DocumentBlock{std::move(*source), std::move(title), cache_of(d.cache), {}}}};
          },
          [](Held<B::ToolCall> auto& c) -> Converted {
            auto input = tool_input(c);
            if (!input) return fail(std::move(input).error());
            return std::optional{Out{wire::ToolUseBlock{pass(c.id), pass(c.name), std::move(*input), {}, {}}}};
          },
          [](Held<B::ToolResult> auto& r) -> Converted {
            auto content = tool_result_content(r.content);
            if (!content) return fail(std::move(content).error());
            std::optional<bool> is_error;
            // is_error is sent only when true. A false flag is left out rather than written as
            // false.
            if (r.is_error) is_error = true;
            return std::optional{Out{wire::ToolResultBlock{pass(r.call_id), std::move(*content), is_error, {}, {}}}};
          },
          [](Held<B::Reasoning> auto& r) -> Converted { return reasoning_block(r); },
          [](Held<B::Foreign> auto& f) -> Converted { return fail(foreign_block(f.value)); }},
      block.value);
}

}  // namespace

}  // namespace norvane::gateway::anthropic
