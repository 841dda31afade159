// Reads each line of the input as a chunk of one OpenAI-compatible stream and renders the chunks read, in
// order, for the caller through one render state, as a stream does. Every rendered chunk must read back as a
// chunk of the same value; the copying and the moving renderer must agree; ids, models, choices, texts and
// finish reasons pass unchanged; and each choice's tool-call pieces keep their order, numbered 0, 1, 2, ... by
// the upstream index first met in that choice over the whole stream. The adapter's decoder, which writes a chunk
// straight from the upstream record when it can, must give the neutral way's bytes line for line, and the same
// error text for a line that does not read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "support/neutral_chunk.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::openai_compat::CreateChatCompletionStreamResponse;
namespace fz = norvane::fuzz;
namespace gw = norvane::gateway::openai_compat;

auto parse_chunk = [](std::string_view t) { return CreateChatCompletionStreamResponse::parse(t); };
auto write_chunk = [](const CreateChatCompletionStreamResponse& c) {
  return CreateChatCompletionStreamResponse::write_json(c);
};

// The caller-facing numbers a stream gives out, worked out apart from the renderer.
class Numbering {
 public:
  std::uint32_t of(std::uint32_t choice, std::uint32_t upstream) {
    auto& calls = by_choice_[choice];
    auto [at, added] = calls.try_emplace(upstream, static_cast<std::uint32_t>(calls.size()));
    return at->second;
  }

 private:
  std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>> by_choice_;
};

void check_passes_through(const CreateChatCompletionStreamResponse& in, const CreateChatCompletionStreamResponse& out,
                          Numbering& numbering, const std::string& shown) {
  fz::require(out.id == in.id && out.model == in.model && out.created == in.created,
              "the chunk's id, model or created changed", shown);
  fz::require(out.choices.size() == in.choices.size(), "the number of choices changed", shown);
  for (std::size_t i = 0; i < in.choices.size(); ++i) {
    const auto& a = in.choices[i];
    const auto& b = out.choices[i];
    fz::require(b.index == a.index, "a choice's index changed", shown);
    fz::require(b.finish_reason == a.finish_reason, "a finish reason changed", shown);
    if (const std::string* text = a.delta.content.get())
      fz::require(b.delta.content.get() && *b.delta.content.get() == *text, "a delta's text changed", shown);
    std::size_t pieces = a.delta.tool_calls ? a.delta.tool_calls->size() : 0;
    std::size_t given = b.delta.tool_calls ? b.delta.tool_calls->size() : 0;
    fz::require(given == pieces, "tool-call pieces were lost or added", shown);
    for (std::size_t k = 0; k < pieces; ++k) {
      const auto& p = (*a.delta.tool_calls)[k];
      const auto& q = (*b.delta.tool_calls)[k];
      fz::require(q.index == numbering.of(a.index, p.index), "a tool-call piece is misnumbered", shown);
      fz::require(q.id == p.id, "a tool-call piece's id changed", shown);
    }
  }
}

constexpr std::string_view kProvider = "groq";
constexpr std::string_view kModel = "fast/llama-3.3-70b";

// What the stream's handler gives for one line the neutral way: the chunk converted there and back, under the
// caller's model, or the error text.
std::string neutral_way(std::string_view line, gw::StreamRenderState& state) {
  auto event = norvane::gateway::testing::neutral_chat_chunk(kProvider, line);
  if (!event) return "error: " + event.error().fmt();
  auto rendered = gw::chunk_to_wire(std::move(**event), kProvider, state);
  rendered.model = std::string(kModel);
  return write_chunk(rendered);
}

// The same through the decoder's caller path; `direct` tells whether it wrote the chunk itself.
std::string caller_way(norvane::gateway::EventDecoder& decoder, std::string_view line, gw::StreamRenderState& state,
                       bool& direct) {
  auto caller = decoder.decode_for_caller(line, kModel, state);
  direct = caller.text.has_value();
  if (direct) return std::move(*caller.text);
  fz::require(caller.decoded.event.has_value() && !caller.decoded.ends, "a chat chunk gave no event, or an end");
  auto& event = *caller.decoded.event;
  if (!event) return "error: " + event.error().fmt();
  fz::require(event->has_value(), "a chat chunk decoded to the end of the stream");
  auto rendered = gw::chunk_to_wire(std::move(**event), kProvider, state);
  rendered.model = std::string(kModel);
  return write_chunk(rendered);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  gw::StreamRenderState copying, moving, neutral_state, caller_state;
  Numbering numbering;
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  auto decoder = adapter.event_decoder(norvane::gateway::UpstreamTarget{nullptr, "", nullptr, kProvider, "m", std::nullopt, {}},
                                       false);
  for (std::string_view line : fz::lines_of(input)) {
    bool direct = false;
    const std::string by_caller_way = caller_way(*decoder, line, caller_state, direct);
    fz::require_same(by_caller_way, neutral_way(line, neutral_state),
                     direct ? "the direct way and the neutral way disagree" : "the decoder's fallback disagrees");

    auto chunk = parse_chunk(line);
    if (!chunk) continue;
    const CreateChatCompletionStreamResponse& in = *chunk;
    auto neutral = gw::chunk_from_wire(*parse_chunk(line));

    const std::string copied = write_chunk(gw::chunk_to_wire(neutral, "groq", copying));
    auto rendered = gw::chunk_to_wire(std::move(neutral), "groq", moving);
    const std::string moved = write_chunk(rendered);
    fz::require_same(moved, copied, "moving the neutral chunk changed the caller's chunk");
    fz::check_reads_back(copied, parse_chunk, write_chunk, "caller chunk", fz::Order::Free);
    check_passes_through(in, rendered, numbering, std::string(line) + "\n  gave\n" + copied);
  }
  return 0;
}
