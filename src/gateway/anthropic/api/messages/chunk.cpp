/*
 * Turns each parsed Anthropic stream event into at most one neutral chunk. Members that the
 * neutral model cannot name are kept under the Anthropic extension namespace. message_start
 * records the id, model and input counts in AnthropicStreamState. Block starts and deltas each
 * become one fragment on one choice, named from that state. message_delta gives the finish reason
 * and, when the caller asked, stores the usage; message_stop then sends it as its own chunk.
 * Chunks from events before message_start carry an empty id and model.
 */
#include "gateway/anthropic/api/messages/chunk.hpp"

#include <utility>

#include "gateway/anthropic/api/messages/extensions.hpp"
#include "gateway/anthropic/api/messages/response.hpp"
#include "gateway/types/overloaded.hpp"
#include "json/record.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

// Only a present value counts; anything else gives no count.
std::optional<std::uint32_t> count_of(const json::Tristate<std::uint32_t>& t) {
  if (t.has_value()) return *t;
  return std::nullopt;
}

GatewayChunk named_chunk(const AnthropicStreamState& state) {
  GatewayChunk chunk;
  chunk.id = state.message_id;
  chunk.model = state.model;
  return chunk;
}

void append_extra(json::Object& kept, json::Object& extra) {
  for (auto& m : extra) kept.put(std::move(m.key), std::move(m.value));
}

// The chunk of one content-block start or delta: one fragment, the event's other members kept on the delta.
GatewayChunk chunk_from_block_event(const AnthropicStreamState& state, DeltaFragment fragment, json::Object leftover) {
  GatewayChunk chunk = named_chunk(state);
  GatewayChunkChoice choice;
  choice.delta.fragments.push_back(std::move(fragment));
  // The event's leftover members go on the delta's extensions, not on the chunk's.
  choice.delta.extensions = stash_anthropic_extensions(std::move(leftover));
  chunk.choices.push_back(std::move(choice));
  return chunk;
}

// Thinking text is labelled with the Anthropic namespace, the provenance that reasoning_block
// requires before it sends reasoning back to Anthropic.
DeltaFragment reasoning(std::string text) { return {DeltaFragment::Reasoning{std::move(text), std::string(kAnthropicNamespace)}}; }

GatewayChunk on_message_start(AnthropicStreamState& state, wire::MessageStartEvent& ev) {
  auto& msg = ev.message;
  state.message_id = msg.id;
  state.model = msg.model;
  // The input and cache counts are kept because a later message_delta may leave them out.
  state.input_tokens = msg.usage.input_tokens;
  state.cache_read_tokens = count_of(msg.usage.cache_read_input_tokens);
  state.cache_creation_tokens = count_of(msg.usage.cache_creation_input_tokens);

  GatewayChunk chunk;
  chunk.id = msg.id;
  chunk.model = msg.model;
  json::Object kept;
  // The whole message and the event's extra members ride on the chunk's extensions, so nothing of
  // message_start is lost.
  kept.append_unchecked("message", message_to_value(msg));
  append_extra(kept, ev.extra);
  chunk.extensions = stash_anthropic_extensions(std::move(kept));

  GatewayChunkChoice choice;
  // Any role other than "assistant" maps to user. A role that is neither assistant nor user, such
  // as "system", is also kept as it stands on the delta.
  choice.delta.role = msg.role == "assistant" ? Role::assistant : Role::user;
  if (msg.role != "assistant" && msg.role != "user") {
    json::Object role;
    role.append_unchecked("role", json::Value(std::move(msg.role)));
    choice.delta.extensions = stash_anthropic_extensions(std::move(role));
  }
  chunk.choices.push_back(std::move(choice));
  return chunk;
}

// A content-block start or delta: the fragment its block or delta gives (a foreign one for kinds the neutral
// model does not name), with the event's members kept on the delta.
template <class Event, class Part, class... ToFragment>
GatewayChunk on_block_event(const AnthropicStreamState& state, Event& ev, std::string_view key, Part& part,
                            json::Value part_json, ToFragment... to_fragment) {
  // The part's JSON was taken as an argument before the converters below move members out of the
  // part. The index and that JSON go into `kept` first, so the fallback can find the part there.
  json::Object kept;
  kept.append_unchecked("index", json::Value(ev.index));
  kept.append_unchecked(std::string(key), std::move(part_json));
  append_extra(kept, ev.extra);
  auto fragment = std::visit(
      Overloaded{to_fragment..., [&](auto&) -> DeltaFragment {
                   return {DeltaFragment::Foreign{*kept.find(key), protocol::anthropic::kProtocol}};
                 }},
      part.value);
  return chunk_from_block_event(state, std::move(fragment), std::move(kept));
}

GatewayChunk on_block_start(const AnthropicStreamState& state, wire::ContentBlockStartEvent& ev) {
  return on_block_event(
      state, ev, "content_block", ev.content_block, wire::ContentBlock::to_json(ev.content_block),
      [](wire::TextBlock& t) -> DeltaFragment { return {DeltaFragment::Text{std::move(t.text)}}; },
      [&](wire::ToolUseBlock& u) -> DeltaFragment {
        // A tool_use block is a function call in the neutral model's terms.
        return {DeltaFragment::ToolCall{ev.index, std::move(u.id), "function", std::move(u.name), std::nullopt}};
      },
      [](wire::ThinkingBlock& t) { return reasoning(std::move(t.thinking)); });
}

GatewayChunk on_block_delta(const AnthropicStreamState& state, wire::ContentBlockDeltaEvent& ev) {
  return on_block_event(
      state, ev, "delta", ev.delta, wire::ContentBlockDelta::to_json(ev.delta),
      [](wire::TextDelta& t) -> DeltaFragment { return {DeltaFragment::Text{std::move(t.text)}}; },
      [&](wire::InputJsonDelta& j) -> DeltaFragment {
        // Later pieces carry only the block index and a piece of the JSON; the id, kind and name
        // stay empty, so the index is what ties them to their call.
        return {DeltaFragment::ToolCall{ev.index, std::nullopt, std::nullopt, std::nullopt, std::move(j.partial_json)}};
      },
      [](wire::ThinkingDelta& t) { return reasoning(std::move(t.thinking)); });
}

// Each count from the delta when it has one, else from message_start; the input counts the cached parts too.
GatewayUsage pending_usage(const AnthropicStreamState& state, const wire::MessageDeltaUsage& u) {
  // Each count comes from message_delta when it has one, else from message_start.
  auto input = count_of(u.input_tokens);
  if (!input) input = state.input_tokens;
  auto creation = count_of(u.cache_creation_input_tokens);
  if (!creation) creation = state.cache_creation_tokens;
  auto read = count_of(u.cache_read_input_tokens);
  if (!read) read = state.cache_read_tokens;

  GatewayUsage usage;
  usage.output_tokens = u.output_tokens;
  // When no input count is known, input_tokens and total_tokens stay unset even if cache counts
  // are known.
  if (input) {
    // The count is widened to 64 bits so that adding three 32-bit counts cannot overflow. For
    // example, input 10, cache creation 5, cache read 20 and output 7 give input_tokens 35 and
    // total_tokens 42.
    std::uint64_t whole = std::uint64_t{*input} + creation.value_or(0) + read.value_or(0);
    usage.input_tokens = whole;
    usage.total_tokens = whole + u.output_tokens;
  }
  if (read) usage.cache_read_tokens = *read;
  if (creation) usage.cache_write_tokens = *creation;
  return usage;
}

GatewayChunk on_message_delta(AnthropicStreamState& state, wire::MessageDeltaEvent& ev) {
  // Without include_usage, pending_usage stays empty and message_stop gives no chunk.
  if (state.include_usage) state.pending_usage = pending_usage(state, ev.usage);

  GatewayChunk chunk = named_chunk(state);
  GatewayChunkChoice choice;
  auto& delta = ev.delta;
  json::Object choice_kept;
  // A stop reason becomes the finish reason with its kind. An explicit null is kept as null in the
  // extensions, and an absent one gives neither.
  if (auto* reason = delta.stop_reason.get()) {
    auto kind = stop_reason_kind(*reason);
    choice.finish_reason = FinishReason{std::move(*reason), kind};
  } else if (delta.stop_reason.is_null()) {
    choice_kept.append_unchecked("stop_reason", json::Value());
  }
  // stop_sequence is kept whenever it is present, null included.
  if (delta.stop_sequence.is_present()) {
    auto* seq = delta.stop_sequence.get();
    choice_kept.append_unchecked("stop_sequence", seq ? json::Value(std::move(*seq)) : json::Value());
  }
  append_extra(choice_kept, delta.extra);
  choice.extensions = stash_anthropic_extensions(std::move(choice_kept));
  chunk.choices.push_back(std::move(choice));

  json::Object kept;
  // The raw usage object is kept on the chunk whether or not the caller asked for usage.
  kept.append_unchecked("usage", json::to_value(ev.usage));
  append_extra(kept, ev.extra);
  chunk.extensions = stash_anthropic_extensions(std::move(kept));
  return chunk;
}

}  // namespace

std::optional<GatewayChunk> chunk_from_anthropic_event(AnthropicStreamState& state, wire::MessageStreamEvent event) {
  return std::visit(
      Overloaded{[&](wire::MessageStartEvent& ev) -> std::optional<GatewayChunk> { return on_message_start(state, ev); },
                 [&](wire::ContentBlockStartEvent& ev) -> std::optional<GatewayChunk> { return on_block_start(state, ev); },
                 [&](wire::ContentBlockDeltaEvent& ev) -> std::optional<GatewayChunk> { return on_block_delta(state, ev); },
                 [&](wire::MessageDeltaEvent& ev) -> std::optional<GatewayChunk> { return on_message_delta(state, ev); },
                 [&](wire::MessageStopEvent&) -> std::optional<GatewayChunk> {
                   // Taking the usage out means a second message_stop reports nothing.
                   auto usage = std::exchange(state.pending_usage, std::nullopt);
                   if (!usage) return std::nullopt;
                   GatewayChunk chunk = named_chunk(state);
                   chunk.usage = std::move(usage);
                   return chunk;
                 },
                 [&](json::Value& whole) -> std::optional<GatewayChunk> {
                   GatewayChunk chunk = named_chunk(state);
                   json::Object kept;
                   kept.append_unchecked("event", std::move(whole));
                   chunk.extensions = stash_anthropic_extensions(std::move(kept));
                   return chunk;
                 },
                 // content_block_stop, ping and error carry nothing for the caller's chunks.
                 [](auto&) -> std::optional<GatewayChunk> { return std::nullopt; }},
      event.value);
}

}  // namespace norvane::gateway::anthropic
