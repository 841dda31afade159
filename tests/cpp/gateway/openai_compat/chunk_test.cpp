/*
 * Tests the conversion of chat-completions stream chunks between the parsed wire record and the
 * neutral GatewayChunk, in both directions. read_chunk parses wire text and converts it inward
 * with chunk_from_wire. render converts the chunk back with chunk_to_wire and writes JSON. Both
 * pass a StreamRenderState that carries tool-call numbering from chunk to chunk, so tests that
 * render several chunks of one stream must reuse one state and keep the call order. The later
 * tests check that the decoder's own write of a line for the caller gives the same bytes as the
 * round trip through the neutral chunk, with both render states kept in step.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "support/neutral_chunk.hpp"

namespace norvane::gateway::openai_compat {
namespace {

namespace wire = protocol::openai_compat;
using testing::parse_value;

// A parse failure is reported through a nonfatal expectation and gives a default GatewayChunk, so
// the test keeps running; a later `.at(0)` on its empty choices then throws instead of reading
// garbage.
GatewayChunk read_chunk(std::string_view text) {
  auto chunk = wire::CreateChatCompletionStreamResponse::parse(text);
  EXPECT_TRUE(chunk.ok()) << text;
  return chunk.ok() ? chunk_from_wire(std::move(*chunk)) : GatewayChunk{};
}

// The render state is changed by the call, so renders that share one state share its tool-call
// numbering.
std::string render(GatewayChunk chunk, StreamRenderState& state, std::string_view provider = "groq") {
  return wire::CreateChatCompletionStreamResponse::write_json(chunk_to_wire(std::move(chunk), provider, state));
}

// Builds a chunk envelope with a fixed id, created, model and object around the given choices
// text. A non-empty `tail` is spliced in before the closing brace and must begin with a comma. For
// example, wrap("") gives an empty choices array.
std::string wrap(std::string_view choices, std::string_view tail = "") {
  return std::string(R"({"id":"c","choices":[)") + std::string(choices) +
         R"(],"created":1,"model":"m","object":"chat.completion.chunk")" + std::string(tail) + "}";
}

// Looks only at the first choice's delta. Each fragment becomes one JSON array item:
// "text:<text>", "reasoning:<text>@<provenance>", or "call:index:id:type:name:arguments" with "-"
// for each absent optional. A foreign fragment becomes its raw JSON value, so expected strings can
// mix strings and objects.
std::string fragments_of(const GatewayChunk& c) {
  json::Array out;
  for (const auto& f : c.choices.at(0).delta.fragments) {
    std::visit(Overloaded{
                   [&](const DeltaFragment::Text& t) { out.emplace_back("text:" + t.text); },
                   [&](const DeltaFragment::Reasoning& r) { out.emplace_back("reasoning:" + r.text + "@" + r.provenance); },
                   [&](const DeltaFragment::ToolCall& t) {
                     out.emplace_back("call:" + std::to_string(t.index) + ":" + t.id.value_or("-") + ":" +
                                      t.call_type.value_or("-") + ":" + t.name.value_or("-") + ":" +
                                      t.arguments.value_or("-"));
                   },
                   [&](const DeltaFragment::Foreign& v) { out.push_back(v.value); },
               },
               f.value);
  }
  return json::to_string(json::Value(std::move(out)));
}

// Returns the JSON text of the "openai_compat" entry, or an empty string when there is none, which
// is how the cases write "nothing kept".
std::string kept_of(const Extensions& e) {
  auto* v = e.find("openai_compat");
  return v ? json::to_string(*v) : "";
}

// Checks what chunk_from_wire turns into delta fragments and what it keeps in the delta's
// "openai_compat" extension. A null field gives no fragment but is kept, while an empty string
// does give a fragment. reasoning_content is both a fragment and kept.
TEST(ChunkFromWire, DeltaFragmentsAndKeptKeys) {
  struct Case {
    const char* what;
    const char* choice;
    const char* fragments;
    const char* delta_kept;
  };
  // In the developer-role case the kept keys come out as role, refusal, function_call, then the
  // undeclared x, whatever their order in the input. In the tool-call case only pieces 3 and 4
  // become call fragments. A custom type, a missing or empty function object, or an undeclared key
  // at either level leaves the piece as a foreign fragment with its JSON. Nothing is then kept in
  // the delta.
  const std::vector<Case> cases = {
      {"reasoning before text, and reasoning_content also kept",
       R"({"index":0,"delta":{"content":"a","reasoning_content":"r"}})", R"(["reasoning:r@openai_compat","text:a"])",
       R"({"reasoning_content":"r"})"},
      {"null reasoning gives no fragment; empty reasoning does",
       R"({"index":0,"delta":{"reasoning_content":null}})", "[]", R"({"reasoning_content":null})"},
      {"empty reasoning string", R"({"index":0,"delta":{"reasoning_content":""}})", R"(["reasoning:@openai_compat"])",
       R"({"reasoning_content":""})"},
      {"empty content is a fragment; null content is kept", R"({"index":0,"delta":{"content":"","refusal":null}})",
       R"(["text:"])", R"({"refusal":null})"},
      {"null content", R"({"index":0,"delta":{"content":null}})", "[]", R"({"content":null})"},
      {"an empty tool-call list is kept", R"({"index":0,"delta":{"tool_calls":[]}})", "[]", R"({"tool_calls":[]})"},
      {"developer role kept first, before refusal and function_call",
       R"({"index":0,"delta":{"function_call":{"name":"f"},"refusal":"no","role":"developer","x":1}})", "[]",
       R"({"role":"developer","refusal":"no","function_call":{"name":"f"},"x":1})"},
      {"which pieces are tool calls",
       R"({"index":0,"delta":{"tool_calls":[{"index":3,"id":"a","type":"function","function":{"name":"f"}},{"index":4,"function":{"arguments":"{"}},{"index":5,"type":"custom","function":{"name":"g"}},{"index":6,"id":"b"},{"index":7,"function":{}},{"index":8,"function":{"name":"h"},"k":1},{"index":9,"function":{"name":"h","k":2}}]}})",
       R"(["call:3:a:function:f:-","call:4:-:-:-:{",{"index":5,"function":{"name":"g"},"type":"custom"},{"index":6,"id":"b"},{"index":7,"function":{}},{"index":8,"function":{"name":"h"},"k":1},{"index":9,"function":{"name":"h","k":2}}])",
       ""},
  };
  for (const auto& c : cases) {
    auto chunk = read_chunk(wrap(c.choice));
    EXPECT_EQ(fragments_of(chunk), c.fragments) << c.what;
    EXPECT_EQ(kept_of(chunk.choices.at(0).delta.extensions), c.delta_kept) << c.what;
  }
}

// The unrecognised finish reason "eos" is classed as FinishKind::other with its text preserved.
// The choice keeps index, a null logprobs and the undeclared z. The chunk keeps object, the null
// service_tier and usage, the fingerprint and extra. A null usage leaves chunk.usage empty.
TEST(ChunkFromWire, ChoiceAndChunkLevels) {
  auto chunk = read_chunk(
      R"({"id":"c","choices":[{"index":3,"delta":{"role":"assistant"},"finish_reason":"eos","logprobs":null,"z":1}],"created":5,"model":"m","object":"o","service_tier":null,"system_fingerprint":"fp","usage":null,"extra":true})");
  ASSERT_EQ(chunk.choices.size(), 1u);
  const auto& c = chunk.choices[0];
  EXPECT_EQ(c.delta.role, Role::assistant);
  EXPECT_TRUE(c.delta.extensions.empty());
  EXPECT_EQ(c.finish_reason, (FinishReason{"eos", FinishKind::other}));
  EXPECT_EQ(kept_of(c.extensions), R"({"index":3,"logprobs":null,"z":1})");
  EXPECT_EQ(kept_of(chunk.extensions), R"({"object":"o","service_tier":null,"system_fingerprint":"fp","usage":null,"extra":true})");
  EXPECT_FALSE(chunk.usage);
  EXPECT_EQ(chunk.created, 5u);

  // object is kept even when it is the only extra field. An absent finish reason or role stays
  // empty rather than defaulting.
  auto bare = read_chunk(R"({"id":"c","choices":[{"index":0,"delta":{}}],"created":1,"model":"m","object":"o"})");
  EXPECT_FALSE(bare.choices.at(0).finish_reason);
  EXPECT_FALSE(bare.choices[0].delta.role);
  EXPECT_EQ(kept_of(bare.extensions), R"({"object":"o"})");
}

// Round trips wire text through the neutral chunk and back. Choice keys are written as delta,
// finish_reason, index, and finish_reason is written as null when absent. The two key-order cases
// pin where undeclared chunk-level keys land once object, and then usage, are taken out of the
// kept record.
TEST(ChunkToWire, ThroughTheGateway) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"closing usage chunk with no choices",
       wrap("", R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})"),
       wrap("", R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})")},
      {"a finish reason with an empty delta", wrap(R"({"index":0,"delta":{},"finish_reason":"stop"})"),
       wrap(R"({"delta":{},"finish_reason":"stop","index":0})")},
      {"null content and refusal come back; a role kept",
       wrap(R"({"index":1,"delta":{"role":"developer","content":null,"refusal":null}})"),
       wrap(R"({"delta":{"content":null,"refusal":null,"role":"developer"},"finish_reason":null,"index":1})")},
      {"keys after object move: the third key first",
       R"({"id":"c","choices":[],"created":1,"model":"m","object":"o","k1":1,"k2":2,"k3":3})",
       R"({"id":"c","choices":[],"created":1,"model":"m","object":"o","k3":3,"k1":1,"k2":2})"},
      {"null usage comes back; taking it moves the last key as well",
       R"({"id":"c","choices":[],"created":1,"model":"m","object":"o","k1":1,"k2":2,"k3":3,"usage":null})",
       R"({"id":"c","choices":[],"created":1,"model":"m","object":"o","usage":null,"k3":3,"k2":2,"k1":1})"},
      {"an empty kept tool-call list returns through extra",
       wrap(R"({"index":0,"delta":{"tool_calls":[]}})"),
       wrap(R"({"delta":{"tool_calls":[]},"finish_reason":null,"index":0})")},
      {"reasoning content is not doubled",
       wrap(R"({"index":0,"delta":{"content":"a","reasoning_content":"r"}})"),
       wrap(R"({"delta":{"content":"a","reasoning_content":"r"},"finish_reason":null,"index":0})")},
  };
  // A fresh state for each case keeps tool-call numbering from leaking between cases.
  for (const auto& c : cases) {
    StreamRenderState state;
    EXPECT_EQ(render(read_chunk(c.in), state), c.out) << c.what;
  }
}

// Over a stream, each choice numbers its distinct upstream calls 0, 1, ... in the order first shown.
TEST(ChunkToWire, ToolCallNumberingAcrossAStream) {
  // One tool-call piece with the given upstream index and arguments "x"; a non-empty `extra` is
  // spliced in before the closing brace and must start with a comma.
  auto piece = [](int index, const char* extra = "") {
    return std::string(R"({"index":)") + std::to_string(index) + R"(,"function":{"arguments":"x"})" + extra + "}";
  };
  // A choice with the given index whose delta lists the pieces, joined with commas.
  auto choice = [](int index, const std::vector<std::string>& pieces) {
    std::string list;
    for (const auto& p : pieces) list += (list.empty() ? "" : ",") + p;
    return std::string(R"({"index":)") + std::to_string(index) + R"(,"delta":{"tool_calls":[)" + list + "]}}";
  };
  // One state serves every call below, so each expected string depends on the calls made before
  // it.
  StreamRenderState state;
  // Renders through the shared state and reports each choice as "choice:piece,piece, " using the
  // renumbered piece indices. A choice with no tool_calls shows just its index and colon.
  auto indices = [&](const std::string& chunk_json) {
    auto out = chunk_to_wire(read_chunk(chunk_json), "groq", state);
    std::string got;
    for (const auto& c : out.choices) {
      got += std::to_string(c.index) + ":";
      for (const auto& p : c.delta.tool_calls.value_or(std::vector<wire::ChatCompletionMessageToolCallChunk>{}))
        got += std::to_string(p.index) + ",";
      got += " ";
    }
    return got;
  };
  // Upstream indices 3, 7, 3 in choice 0 are first seen in that order, so they become 0, 1, 0.
  EXPECT_EQ(indices(wrap(choice(0, {piece(3), piece(7), piece(3)}))), "0:0,1,0, ");
  // Choice 0 already numbered 7 as 1. Choice 1 starts its own numbering, so its first call, 3,
  // becomes 0.
  EXPECT_EQ(indices(wrap(choice(0, {piece(7)}) + "," + choice(1, {piece(3)}))), "0:1, 1:0, ");
  // A foreign piece is renumbered too and keeps its undeclared key; one without an index is skipped.
  EXPECT_EQ(indices(wrap(choice(1, {piece(4, R"(,"k":1)"), piece(3)}))), "1:1,0, ");
  // A foreign fragment with no index gives no tool-call piece and takes no number.
  GatewayChunk no_index;
  no_index.choices.push_back(
      {{std::nullopt, {{DeltaFragment::Foreign{parse_value(R"({"id":"x"})"), protocol::openai_compat::kProtocol}}}, {}},
       {},
       {}});
  // The index-less fragment leaves the delta empty. Absent id, model and created come out as "",
  // "" and 0, and the choice index falls back to its position, 0.
  EXPECT_EQ(render(no_index, state), R"({"id":"","choices":[{"delta":{},"finish_reason":null,"index":0}],"created":0,"model":"","object":"chat.completion.chunk"})");
  // Choice 0 has already numbered 3 and 7, and the skipped fragment took nothing, so the new
  // upstream 9 becomes 2.
  EXPECT_EQ(indices(wrap(choice(0, {piece(9)}))), "0:2, ");
}

// A foreign fragment names the protocol whose reader made it: none is lent the chat-completions reading by default.
static_assert(!std::is_constructible_v<DeltaFragment::Foreign, json::Value>);

// Builds neutral chunks directly and checks the delta and choice index that chunk_to_wire writes.
// Several text fragments keep only the last. Reasoning fragments are joined and written after the
// kept keys, unless a kept reasoning_content overrides them. Tool calls are renumbered by first
// appearance, so upstream 1 and 2 become 0 and 1. Kept content, a function_call of the wrong shape
// and a non-string refusal are dropped. A foreign fragment becomes a piece only when its protocol
// is the chat-completions one.
TEST(ChunkToWire, NeutralChunks) {
  struct Case {
    const char* what;
    std::vector<DeltaFragment> fragments;
    const char* delta_kept;
    const char* choice_kept;
    const char* delta;
    const char* index;
  };
  using F = DeltaFragment;
  const std::vector<Case> cases = {
      {"the last text wins", {{F::Text{"a"}}, {F::Text{"b"}}}, nullptr, nullptr, R"({"content":"b"})", "0"},
      {"reasoning pieces join without a separator at the end",
       {{F::Reasoning{"x", "anthropic"}}, {F::Reasoning{"y", "anthropic"}}}, R"({"k":1})", nullptr,
       R"({"k":1,"reasoning_content":"xy"})", "0"},
      {"a kept reasoning_content wins", {{F::Reasoning{"x", "anthropic"}}}, R"({"reasoning_content":"kept"})", nullptr,
       R"({"reasoning_content":"kept"})", "0"},
      {"a type is written as is; no type stays absent; function always present",
       {{F::ToolCall{1, "t1", "function", "f", std::nullopt}}, {F::ToolCall{1, std::nullopt, std::nullopt, std::nullopt, "{}"}},
        {F::ToolCall{2, std::nullopt, std::nullopt, std::nullopt, std::nullopt}}},
       nullptr, nullptr,
       R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"f"},"type":"function"},{"index":0,"function":{"arguments":"{}"}},{"index":1,"function":{}}]})",
       "0"},
      {"a kept content string never reaches the caller; a kept bad function_call is dropped",
       {}, R"({"content":"stale","function_call":{"name":5},"refusal":7})", nullptr, R"({})", "0"},
      {"a foreign fragment from a protocol whose foreign fragments may be pieces is one",
       {{F::Foreign{parse_value(R"({"index":4,"function":{"name":"f"},"k":1})"), protocol::openai_compat::kProtocol}}},
       nullptr, nullptr, R"({"tool_calls":[{"index":0,"function":{"name":"f"},"k":1}]})", "0"},
      {"the same value from a protocol whose foreign fragments are none is dropped",
       {{F::Foreign{parse_value(R"({"index":4,"function":{"name":"f"},"k":1})"), protocol::anthropic::kProtocol}}},
       nullptr, nullptr, R"({})", "0"},
      {"a kept index 2 on the first choice; -1 and 1.5 give the position", {}, nullptr, R"({"index":2})", R"({})", "2"},
      {"negative index", {}, nullptr, R"({"index":-1})", R"({})", "0"},
      {"fractional index", {}, nullptr, R"({"index":1.5})", R"({})", "0"},
  };
  for (const auto& c : cases) {
    GatewayChunk chunk;
    // The delta has no role, the case's fragments and empty extensions, and the choice has no
    // finish reason. A null pointer in delta_kept or choice_kept means no "openai_compat" entry is
    // put.
    chunk.choices.push_back({{std::nullopt, c.fragments, {}}, std::nullopt, {}});
    if (c.delta_kept) chunk.choices[0].delta.extensions.put("openai_compat", parse_value(c.delta_kept));
    if (c.choice_kept) chunk.choices[0].extensions.put("openai_compat", parse_value(c.choice_kept));
    // A fresh state per case makes tool-call numbering start at 0 in each case.
    StreamRenderState state;
    auto out = chunk_to_wire(chunk, "groq", state);
    std::string delta;
    // Only the delta is written and compared, so finish_reason and other choice fields stay out of
    // the expectations.
    json::write(delta, out.choices.at(0).delta);
    EXPECT_EQ(delta, c.delta) << c.what;
    EXPECT_EQ(std::to_string(out.choices[0].index), c.index) << c.what;
  }
}

// Kept chunk-level values of the wrong type, such as object 3 and service_tier 1, are not written,
// and neither is the null system_fingerprint. object is always the fixed chat.completion.chunk.
// The kept null usage is written as null until a neutral usage is set.
TEST(ChunkToWire, ChunkDefaults) {
  GatewayChunk chunk;
  chunk.id = "i";
  chunk.model = "m";
  chunk.extensions.put("openai_compat", parse_value(R"({"object":3,"usage":null,"service_tier":1,"system_fingerprint":null})"));
  GatewayUsage usage;
  usage.input_tokens = 1;
  StreamRenderState state;
  EXPECT_EQ(render(chunk, state), R"({"id":"i","choices":[],"created":0,"model":"m","object":"chat.completion.chunk","usage":null})");
  chunk.usage = usage;
  // The neutral usage replaces the kept null. Its unset counts are written as 0, and total_tokens
  // stays 0 despite prompt_tokens 1, so no total is worked out from the parts.
  EXPECT_EQ(render(chunk, state),
            R"({"id":"i","choices":[],"created":0,"model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":0,"prompt_tokens":1,"total_tokens":0}})");
}

// Every non-empty corpus line, parsed and then sent through the neutral chunk and back with one
// shared state, must match the parsed record.
TEST(ChunkToWire, CorpusRoundTrip) {
  std::istringstream lines(testing::slurp(testing::corpus_dir() / "chunks.jsonl"));
  StreamRenderState state;
  int seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    ++seen;
    auto wire_chunk = wire::CreateChatCompletionStreamResponse::parse(line);
    ASSERT_TRUE(wire_chunk.ok()) << line;
    auto expected = json::to_value(*wire_chunk);
    auto back = json::to_value(chunk_to_wire(read_chunk(line), "groq", state));
    // Only key order may differ: compare member sets at the top level and the first choice.
    auto keys = [](const json::Value& v) {
      // Each top-level member becomes "key=value" text and the list is sorted. Top-level key order
      // is therefore ignored, but the order inside each value's text still counts.
      std::vector<std::string> k;
      for (const auto& m : v.as_object()) k.push_back(m.key + "=" + json::to_string(m.value));
      std::sort(k.begin(), k.end());
      return k;
    };
    EXPECT_EQ(keys(back), keys(expected)) << line;
  }
  // Keeps an empty or unreadable corpus from passing with nothing checked.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace norvane::gateway::openai_compat

namespace norvane::gateway::openai_compat {
namespace {

// Each line of a stream as its handler gives it the neutral way (converted there and back under the caller's
// model) and through the decoder, which writes a chunk straight when it can, their render states kept in step.
struct BothWays {
  // The line as the neutral path renders it: converted to a GatewayChunk and back, with the model
  // set to "caller/model".
  std::string neutral;
  // What the decoder gives: its own text when it writes the line, otherwise its event rendered
  // like the neutral path.
  std::string given;
  bool direct;  // the decoder wrote the line itself
};

// Uses one decoder for the whole stream, made by the chat-completions adapter for the given
// provider with upstream model "m". There is one render state per path, and each advances once per
// line, so tool-call numbers stay comparable. as_caller_sees turns an error into "error: " text, a
// missing chunk into "end", and a chunk into JSON whose model is replaced by the same
// "caller/model" given to decode_for_caller.
std::vector<BothWays> both_ways(std::string_view provider, const std::vector<std::string>& lines) {
  const auto& adapter = adapter_for(protocol::openai_compat::kProtocol);
  auto decoder = adapter.event_decoder(UpstreamTarget{nullptr, "", nullptr, provider, "m", std::nullopt, {}}, false);
  StreamRenderState neutral_state, caller_state;
  auto as_caller_sees = [&](StreamEvent event, StreamRenderState& state) -> std::string {
    if (!event) return "error: " + event.error().fmt();
    if (!*event) return "end";
    auto rendered = chunk_to_wire(std::move(**event), provider, state);
    rendered.model = "caller/model";
    return wire::CreateChatCompletionStreamResponse::write_json(rendered);
  };
  std::vector<BothWays> out;
  for (const auto& line : lines) {
    BothWays w;
    w.neutral = as_caller_sees(testing::neutral_chat_chunk(provider, line), neutral_state);
    auto caller = decoder->decode_for_caller(line, "caller/model", caller_state);
    // None of these lines marks the end of the stream, so the decoder must never report one.
    EXPECT_FALSE(caller.decoded.ends) << line;
    // When the decoder writes the text itself, caller_state is advanced only by the decoder. The
    // numbering case, where every line is direct, checks that this keeps it in step with the
    // neutral state.
    w.direct = caller.text.has_value();
    w.given = w.direct ? *caller.text : as_caller_sees(std::move(*caller.decoded.event), caller_state);
    out.push_back(std::move(w));
  }
  return out;
}

// Both ways must give the same bytes, line for line; `direct` says which lines the decoder writes itself.
TEST(CallerChunk, DirectWayGivesTheNeutralBytes) {
  struct Case {
    const char* what;
    std::string_view provider;
    std::vector<std::string> lines;
    std::vector<bool> direct;
  };
  // One tool-call piece: the index followed by the rest of its members.
  auto call = [](int index, const char* rest) {
    return std::string(R"({"index":)") + std::to_string(index) + "," + rest + "}";
  };
  const std::vector<Case> cases = {
      {"plain text deltas, a role first and a finish last",
       "groq",
       {wrap(R"({"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null})",
             R"(,"system_fingerprint":"fp_1","service_tier":"default")"),
        wrap(R"({"index":0,"delta":{"content":"Hel\u00e9lo \"x\""},"finish_reason":null})"),
        wrap(R"({"index":0,"delta":{},"finish_reason":"stop"})", R"(,"obfuscation":"ab")")},
       {true, true, true}},
      {"tool calls numbered across chunks and choices",
       "openrouter",
       {wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(3, R"("id":"a","type":"function","function":{"name":"f","arguments":""})") +
             "," + call(7, R"("id":"b","function":{"name":"g"})") + "]}}"),
        wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(7, R"("function":{"arguments":"{\"x\":1}"})") + "]}}," +
             R"({"index":1,"delta":{"tool_calls":[)" + call(7, R"("function":{"arguments":"{"})") + "]}}"),
        wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(3, R"("function":{"arguments":"}"})") + "," +
             call(9, R"("id":"c","function":{"name":"h"})") + R"(]},"finish_reason":"tool_calls"})")},
       {true, true, true}},
      {"finish reasons of every kind",
       "anthropic",
       {wrap(R"({"index":0,"delta":{},"finish_reason":"length"},{"index":1,"delta":{},"finish_reason":"tool_calls"})"),
        wrap(R"({"index":0,"delta":{},"finish_reason":"content_filter"},{"index":1,"delta":{},"finish_reason":"end_turn"})")},
       {true, true}},
      {"usage chunks: plain counts, null, undeclared keys; details take the neutral way",
       "openai_compat",
       {wrap("", R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})"),
        wrap(R"({"index":0,"delta":{"content":"x"}})", R"(,"usage":null)"),
        wrap("", R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"cost":0.5,"z":null})"),
        wrap("", R"(,"usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,)"
                 R"("prompt_tokens_details":{"cache_write_tokens":5,"audio_tokens":0,"cached_tokens":1}})")},
       {true, true, true, false}},
      {"undeclared keys at every level come back in the neutral way's order",
       "groq",
       {R"({"id":"c","choices":[{"index":0,"k1":1,"delta":{"role":"developer","x":1,"content":null,)"
        R"("reasoning_content":"r","refusal":null,"y":[2]},"logprobs":null,"k2":2,"k3":{"a":1}}],)"
        R"("created":1,"model":"m","object":"o","k1":1,"k2":2,"k3":3,"usage":null,"service_tier":null,"k4":4})",
        R"({"id":"c","choices":[{"index":0,"delta":{"role":"tool","refusal":"no","a":1,"b":2,"c":3}}],)"
        R"("created":1,"model":"m","object":"o","system_fingerprint":"f","a":1,"b":2})"},
       {true, true}},
      {"fields whose trip through the neutral chunk is not shown to be exact take the neutral way, in step",
       "groq",
       {wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(5, R"("function":{"arguments":"a"})") + "]}}"),
        wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(2, R"("type":"custom","custom":{"input":"i"})") + "]}}"),
        wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(2, R"("function":{"arguments":"b"})") + "]}}"),
        wrap(R"({"index":0,"delta":{"tool_calls":[]}})"),
        wrap(R"({"index":0,"delta":{"function_call":{"name":"f","arguments":"{}"}}})"),
        wrap(R"({"index":0,"delta":{"content":"t"},"logprobs":{"content":[],"refusal":null}})"),
        wrap(R"({"index":0,"delta":{"content":"t"}})", R"(,"moderation":null)"),
        wrap(R"({"index":0,"delta":{"tool_calls":[)" + call(5, R"("function":{"arguments":"c"},"k":1)") + "]}}")},
       {true, false, true, false, false, false, false, false}},
      {"lines that are no chunk give the same error either way",
       "groq",
       {"{", R"({"id":"c","choices":[]})", wrap(R"({"index":0,"delta":{"content":1}})")},
       {false, false, false}},
  };
  for (const auto& c : cases) {
    // ways has one entry per line, so unequal sizes would index `direct` out of range; the ASSERT
    // ends the test first.
    ASSERT_EQ(c.lines.size(), c.direct.size()) << c.what;
    auto ways = both_ways(c.provider, c.lines);
    for (std::size_t i = 0; i < ways.size(); ++i) {
      EXPECT_EQ(ways[i].direct, c.direct[i]) << c.what << ", line " << i;
      EXPECT_EQ(ways[i].given, ways[i].neutral) << c.what << ", line " << i;
    }
  }
}

// Runs the whole corpus as one stream through both paths. any_direct makes sure the direct path is
// taken on at least one line, not only the fallback.
TEST(CallerChunk, DirectWayOverTheCorpus) {
  std::istringstream text(testing::slurp(testing::corpus_dir() / "chunks.jsonl"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(text, line);)
    if (!line.empty()) lines.push_back(line);
  auto ways = both_ways("groq", lines);
  bool any_direct = false;
  for (std::size_t i = 0; i < ways.size(); ++i) {
    EXPECT_EQ(ways[i].given, ways[i].neutral) << lines[i];
    any_direct = any_direct || ways[i].direct;
  }
  EXPECT_TRUE(any_direct) << "no corpus line took the direct way";
}

// Where undeclared keys come back depends on which declared fields the neutral way files beside them and on the
// order it puts them in and takes them out. Every mix of those fields, at every level, with three undeclared keys
// each (so any difference in that order shows), is written straight and gives the neutral way's bytes.
TEST(CallerChunk, DirectWayKeepsTheNeutralKeyOrderForEveryKeptField) {
  // An empty string in each list leaves that field out. Every field text ends in a comma because
  // three undeclared keys always follow it.
  const std::vector<std::string> roles = {"", R"("role":"assistant",)", R"("role":"developer",)"};
  const std::vector<std::string> refusals = {"", R"("refusal":null,)", R"("refusal":"no",)"};
  const std::vector<std::string> contents = {"", R"("content":null,)", R"("content":"t",)"};
  const std::vector<std::string> reasonings = {"", R"("reasoning_content":"r",)"};
  const std::vector<std::string> calls = {"", R"("tool_calls":[{"index":2,"function":{"arguments":"a"}}],)"};
  const std::vector<std::string> logprobs = {"", R"("logprobs":null,)"};
  const std::vector<std::string> tiers = {"", R"("service_tier":null,)", R"("service_tier":"default",)"};
  const std::vector<std::string> fingerprints = {"", R"("system_fingerprint":"fp",)"};
  const std::vector<std::string> usages = {"", R"("usage":null,)"};

  // 3 roles × 3 refusals × 3 contents × 2 reasonings × 2 call lists gives 108 deltas.
  std::vector<std::string> deltas;
  for (const auto& role : roles)
    for (const auto& refusal : refusals)
      for (const auto& content : contents)
        for (const auto& reasoning : reasonings)
          for (const auto& call : calls)
            deltas.push_back("{" + role + refusal + content + reasoning + call + R"("x":1,"y":2,"z":3})");
  // Each delta is crossed with 2 logprobs × 3 tiers × 2 fingerprints × 2 usages, giving 108 × 24 =
  // 2592 lines.
  std::vector<std::string> lines;
  for (const auto& delta : deltas)
    for (const auto& lp : logprobs)
      for (const auto& tier : tiers)
        for (const auto& fingerprint : fingerprints)
          for (const auto& usage : usages)
            lines.push_back(R"({"id":"c","choices":[{"index":0,)" + lp + R"("delta":)" + delta +
                            R"(,"k1":1,"k2":2,"k3":3}],"created":1,"model":"m","object":"chat.completion.chunk",)" +
                            tier + fingerprint + usage + R"("a":1,"b":2,"c":3})");

  // All lines form one stream with one decoder, so the repeated upstream piece 2 is numbered by
  // the state shared across lines.
  auto ways = both_ways("groq", lines);
  for (std::size_t i = 0; i < ways.size(); ++i) {
    EXPECT_TRUE(ways[i].direct) << lines[i];
    EXPECT_EQ(ways[i].given, ways[i].neutral) << lines[i];
  }
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
