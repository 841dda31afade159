/*
 * Turns a complete Anthropic Message into the neutral GatewayResponse with a single choice.
 * block_from keeps what the neutral model can name and wraps every other block as a Foreign JSON
 * value. usage_from folds cached input into the input count and files the leftover usage fields
 * under the anthropic namespace. response_from_anthropic also keeps the raw content list and any
 * unusual role on the choice's message, and the top-level type, stop_sequence and unknown fields
 * on the response. It stores all of these through stash_anthropic_extensions.
 */
#include "gateway/anthropic/api/messages/response.hpp"

#include <string>
#include <utility>

#include "gateway/anthropic/api/messages/extensions.hpp"
#include "gateway/types/overloaded.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

// A present cache_control carries its ttl over; an absent or null one gives no hint.
std::optional<CacheHint> cache_from(const json::Tristate<wire::CacheControl>& control) {
  if (const auto* c = control.get()) return CacheHint{c->ttl};
  return std::nullopt;
}

// Sources of the kinds the neutral model names; the others leave their block foreign.
bool has_neutral_form(const wire::Source& s) {
  // These are exactly the kinds source_from_anthropic maps, so checking first keeps block_from
  // from dereferencing an empty result.
  return std::holds_alternative<wire::Base64Source>(s.value) || std::holds_alternative<wire::UrlSource>(s.value) ||
         std::holds_alternative<wire::FileSource>(s.value);
}

// Called before anything is moved out of the block, so the JSON carries the block whole.
GatewayBlock foreign(const wire::ContentBlock& block) { return {GatewayBlock::Foreign{wire::ContentBlock::to_json(block)}}; }

GatewayBlock reasoning(ReasoningDetail detail) {
  return {GatewayBlock::Reasoning{std::move(detail), std::string(kAnthropicNamespace), std::nullopt}};
}

GatewayBlock block_from(wire::ContentBlock block) {
  return std::visit(
      Overloaded{
          [](wire::TextBlock& t) -> GatewayBlock { return {GatewayBlock::Text{std::move(t.text), cache_from(t.cache_control)}}; },
          [&](wire::ImageBlock& i) -> GatewayBlock {
            if (!has_neutral_form(i.source)) return foreign(block);
            return {GatewayBlock::Image{*source_from_anthropic(std::move(i.source)), std::nullopt, cache_from(i.cache_control)}};
          },
          [&](wire::DocumentBlock& d) -> GatewayBlock {
            if (!has_neutral_form(d.source)) return foreign(block);
            std::optional<std::string> title;
            if (auto* t = d.title.get()) title = std::move(*t);
            return {GatewayBlock::Document{*source_from_anthropic(std::move(d.source)), std::move(title),
                                           cache_from(d.cache_control)}};
          },
          [](wire::ToolUseBlock& u) -> GatewayBlock {
            // The neutral ToolCall holds arguments as text, so the input value is written out as
            // its JSON string.
            return {GatewayBlock::ToolCall{std::move(u.id), std::move(u.name), json::to_string(u.input)}};
          },
          [](wire::ToolResultBlock& r) -> GatewayBlock {
            std::vector<GatewayBlock> content;
            if (r.content) {
              // A string result becomes one uncached text block, a block list converts
              // recursively, and no content leaves the result empty.
              std::visit(Overloaded{[&](std::string& text) { content.push_back({GatewayBlock::Text{std::move(text), std::nullopt}}); },
                                    [&](std::vector<wire::ContentBlock>& blocks) { content = block_from_anthropic(std::move(blocks)); }},
                         r.content->value);
            }
            // An absent is_error counts as false.
            return {GatewayBlock::ToolResult{std::move(r.tool_use_id), std::move(content), r.is_error.value_or(false)}};
          },
          [](wire::ThinkingBlock& t) -> GatewayBlock {
            // The signature travels with the text; a redacted block keeps only its opaque data as
            // Encrypted.
            return reasoning({ReasoningDetail::Text{std::move(t.thinking), std::move(t.signature)}});
          },
          [](wire::RedactedThinkingBlock& r) -> GatewayBlock { return reasoning({ReasoningDetail::Encrypted{std::move(r.data)}}); },
          [](json::Value& v) -> GatewayBlock { return {GatewayBlock::Foreign{std::move(v)}}; }},
      block.value);
}

// count_or_zero feeds the sums, while count_of keeps an absent or null count apart from a zero
// one.
std::uint64_t count_or_zero(const json::Tristate<std::uint32_t>& t) { return t.has_value() ? *t : 0; }
std::optional<std::uint64_t> count_of(const json::Tristate<std::uint32_t>& t) {
  if (t.has_value()) return *t;
  return std::nullopt;
}

// Chat completions counts the whole prompt as input; Anthropic counts the cached parts apart.
GatewayUsage usage_from(wire::Usage u) {
  GatewayUsage out;
  // Example: input 100, cache creation 20 and cache read 30 give cached 50 and input 150, and with
  // output 40 a total of 190.
  std::uint64_t cached = count_or_zero(u.cache_creation_input_tokens) + count_or_zero(u.cache_read_input_tokens);
  std::uint64_t input = u.input_tokens + cached;
  out.input_tokens = input;
  out.output_tokens = u.output_tokens;
  out.total_tokens = input + u.output_tokens;
  out.cache_write_tokens = count_of(u.cache_creation_input_tokens);
  out.cache_read_tokens = count_of(u.cache_read_input_tokens);

  json::Object kept;
  // count_of turns a null into no value, so an explicit null is recorded here to tell it apart
  // from an absent count.
  if (u.cache_creation_input_tokens.is_null()) kept.append_unchecked("cache_creation_input_tokens", json::Value());
  if (u.cache_read_input_tokens.is_null()) kept.append_unchecked("cache_read_input_tokens", json::Value());
  if (u.output_tokens_details.is_present()) {
    json::Value details;
    if (auto* d = u.output_tokens_details.get()) {
      details = wire::OutputTokensDetails::to_json(*d);
      if (d->thinking_tokens.has_value()) {
        out.reasoning_tokens = *d->thinking_tokens;
        // thinking_tokens moves to reasoning_tokens and leaves the kept details; a present but
        // null details field is kept as a null value.
        details.as_object().swap_take("thinking_tokens");
      }
    }
    kept.append_unchecked("output_tokens_details", std::move(details));
  }
  // put is used here because keys in extra may repeat one already kept above.
  for (auto& m : u.extra) kept.put(std::move(m.key), std::move(m.value));
  // The uncached count would be lost in the sum otherwise.
  if (cached > 0) kept.put("input_tokens", json::Value(u.input_tokens));
  out.extensions = stash_anthropic_extensions(std::move(kept));
  return out;
}

}  // namespace

FinishKind stop_reason_kind(const std::optional<std::string>& stop_reason) noexcept {
  if (!stop_reason) return FinishKind::other;
  const std::string& s = *stop_reason;
  if (s == "end_turn" || s == "stop_sequence") return FinishKind::stop;
  if (s == "max_tokens" || s == "model_context_window_exceeded") return FinishKind::length;
  if (s == "tool_use") return FinishKind::tool_calls;
  if (s == "refusal") return FinishKind::content_filter;
  return FinishKind::other;
}

std::optional<MediaSource> source_from_anthropic(wire::Source source) {
  return std::visit(Overloaded{[](wire::Base64Source& b) -> std::optional<MediaSource> {
                                 return MediaSource{MediaSource::Base64{std::move(b.media_type), std::move(b.data)}};
                               },
                               [](wire::UrlSource& u) -> std::optional<MediaSource> {
                                 return MediaSource{MediaSource::Url{std::move(u.url)}};
                               },
                               [](wire::FileSource& f) -> std::optional<MediaSource> {
                                 return MediaSource{MediaSource::ProviderFile{std::move(f.file_id)}};
                               },
                               [](auto&) -> std::optional<MediaSource> { return std::nullopt; }},
                    source.value);
}

std::vector<GatewayBlock> block_from_anthropic(std::vector<wire::ContentBlock> blocks) {
  std::vector<GatewayBlock> out;
  out.reserve(blocks.size());
  for (auto& b : blocks) out.push_back(block_from(std::move(b)));
  return out;
}

json::Value message_to_value(const wire::Message& message) { return json::to_value(message); }

GatewayResponse response_from_anthropic(wire::Message message) {
  GatewayResponse out;
  json::Object top;
  // type and stop_sequence are always recorded, with a missing stop_sequence written as an
  // explicit null.
  top.append_unchecked("type", json::Value(std::move(message.type)));
  top.append_unchecked("stop_sequence",
                       message.stop_sequence ? json::Value(std::move(*message.stop_sequence)) : json::Value());
  for (auto& m : message.extra) top.put(std::move(m.key), std::move(m.value));

  GatewayChoice choice;
  json::Object kept;
  // Any role but assistant maps to user; a role that is neither is kept, and render_group reads a
  // kept role back over the neutral one.
  if (message.role == "assistant") {
    choice.message.role = Role::assistant;
  } else {
    choice.message.role = Role::user;
    if (message.role != "user") kept.append_unchecked("role", json::Value(std::move(message.role)));
  }
  // The list is written before block_from_anthropic moves the blocks out, and render_group sends
  // this kept content instead of converting blocks.
  kept.append_unchecked("content", wire::ContentBlock::list_to_json(message.content));
  choice.message.content = block_from_anthropic(std::move(message.content));
  choice.message.extensions = stash_anthropic_extensions(std::move(kept));
  choice.finish_reason.kind = stop_reason_kind(message.stop_reason);
  // The raw reason stays here even when the kind is other, and is empty when there was none.
  choice.finish_reason.text = message.stop_reason ? std::move(*message.stop_reason) : std::string();

  out.id = std::move(message.id);
  out.model = std::move(message.model);
  out.choices.push_back(std::move(choice));
  out.usage = usage_from(std::move(message.usage));
  out.extensions = stash_anthropic_extensions(std::move(top));
  return out;
}

}  // namespace norvane::gateway::anthropic
