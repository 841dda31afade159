// Reads each line of the input as an event of one Anthropic stream and turns the events read, in order, into
// the caller's chunks through one stream state and one render state, as a stream does (every event is fed,
// even after message_stop, so the state meets orders a well-behaved provider never sends).
//
// Checked: content_block_stop, ping and error give no chunk; message_start names the stream, and every later
// chunk carries that id and model; message_stop gives a usage chunk exactly when usage was asked for and a
// message_delta came since the last message_stop, with the total the sum of input and output; a text block or
// delta passes its text; a tool_use start or input_json_delta gives one tool-call piece numbered 0, 1, 2, ...
// by block index first met; the copying and the moving renderer agree; every rendered chunk reads back to the
// same value.
//
// Input: one flag byte (bit 0: the caller asked for usage), then the events, one per line.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::openai_compat::CreateChatCompletionStreamResponse;
namespace an = norvane::protocol::anthropic;
namespace fz = norvane::fuzz;
namespace gw = norvane::gateway;

auto parse_chunk = [](std::string_view t) { return CreateChatCompletionStreamResponse::parse(t); };
auto write_chunk = [](const CreateChatCompletionStreamResponse& c) {
  return CreateChatCompletionStreamResponse::write_json(c);
};

// What a stream's events lead one to expect, worked out apart from the converter.
struct Expected {
  std::string id, model;
  bool usage_pending = false;
  std::map<std::uint32_t, std::uint32_t> calls;  // block index -> caller's number

  std::uint32_t number(std::uint32_t block) {
    return calls.try_emplace(block, static_cast<std::uint32_t>(calls.size())).first->second;
  }
};

// The piece of text or the tool call an event should give, if any.
struct Shape {
  std::optional<std::string> text;
  std::optional<std::uint32_t> call_block;
};

Shape shape_of(const an::MessageStreamEvent& event) {
  Shape s;
  if (const auto* start = std::get_if<an::ContentBlockStartEvent>(&event.value)) {
    if (const auto* t = std::get_if<an::TextBlock>(&start->content_block.value)) s.text = t->text;
    if (std::holds_alternative<an::ToolUseBlock>(start->content_block.value)) s.call_block = start->index;
  } else if (const auto* delta = std::get_if<an::ContentBlockDeltaEvent>(&event.value)) {
    if (const auto* t = std::get_if<an::TextDelta>(&delta->delta.value)) s.text = t->text;
    if (std::holds_alternative<an::InputJsonDelta>(delta->delta.value)) s.call_block = delta->index;
  }
  return s;
}

void check_chunk(const an::MessageStreamEvent& event, const std::optional<gw::GatewayChunk>& chunk, Expected& expected,
                 bool include_usage, const std::string& shown) {
  const auto& v = event.value;
  if (std::holds_alternative<an::ContentBlockStopEvent>(v) || std::holds_alternative<an::PingEvent>(v) ||
      std::holds_alternative<an::ErrorEvent>(v)) {
    fz::require(!chunk, "an event that carries nothing for the caller gave a chunk", shown);
    return;
  }
  if (const auto* start = std::get_if<an::MessageStartEvent>(&v)) {
    expected.id = start->message.id;
    expected.model = start->message.model;
  }
  if (std::holds_alternative<an::MessageDeltaEvent>(v) && include_usage) expected.usage_pending = true;
  if (std::holds_alternative<an::MessageStopEvent>(v)) {
    bool usage = std::exchange(expected.usage_pending, false);
    fz::require(chunk.has_value() == usage, "message_stop gave a usage chunk when none was due, or none when one was",
                shown);
    if (!chunk) return;
    fz::require(chunk->usage.has_value(), "the chunk of message_stop has no usage", shown);
    const auto& u = *chunk->usage;
    if (u.input_tokens)
      fz::require(u.total_tokens == *u.input_tokens + u.output_tokens.value_or(0), "the usage total is not the sum",
                  shown);
  }
  fz::require(chunk.has_value(), "an event that carries something for the caller gave no chunk", shown);
  fz::require(chunk->id == expected.id && chunk->model == expected.model,
              "a chunk does not carry the id and model of the stream's message_start", shown);
}

void check_rendered(const Shape& shape, const CreateChatCompletionStreamResponse& out, Expected& expected,
                    const std::string& shown) {
  if (!shape.text && !shape.call_block) return;
  fz::require(out.choices.size() == 1, "a content event did not give one choice", shown);
  const auto& delta = out.choices[0].delta;
  if (shape.text)
    fz::require(delta.content.get() && *delta.content.get() == *shape.text, "a text did not pass unchanged", shown);
  if (shape.call_block) {
    fz::require(delta.tool_calls && delta.tool_calls->size() == 1, "a tool-call event did not give one piece", shown);
    fz::require((*delta.tool_calls)[0].index == expected.number(*shape.call_block), "a tool-call piece is misnumbered",
                shown);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool include_usage = data[0] & 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  gw::anthropic::AnthropicStreamState state;
  state.include_usage = include_usage;
  gw::openai_compat::StreamRenderState copying, moving;
  Expected expected;
  for (std::string_view line : fz::lines_of(input)) {
    bool finished = false;
    auto event = an::MessageStreamEvent::parse(line, "anthropic", finished);
    if (!event) continue;
    const Shape shape = shape_of(*event);
    const std::string shown(line);
    auto again = an::MessageStreamEvent::parse(line, "anthropic", finished);
    auto chunk = gw::anthropic::chunk_from_anthropic_event(state, std::move(*again));
    check_chunk(*event, chunk, expected, include_usage, shown);
    if (!chunk) continue;

    const std::string copied = write_chunk(gw::openai_compat::chunk_to_wire(*chunk, "anthropic", copying));
    auto rendered = gw::openai_compat::chunk_to_wire(std::move(*chunk), "anthropic", moving);
    const std::string moved = write_chunk(rendered);
    fz::require_same(moved, copied, "moving the neutral chunk changed the caller's chunk");
    fz::check_reads_back(copied, parse_chunk, write_chunk, "caller chunk", fz::Order::Free);
    check_rendered(shape, rendered, expected, shown + "\n  gave\n" + copied);
  }
  return 0;
}
