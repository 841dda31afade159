// Typed reads and writes of the chat-completions records on the hot paths: the caller's request, a provider's
// whole reply, and one stream chunk read from an event and written again for the caller.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "alloc_count.hpp"
#include "inputs.hpp"

namespace {

using namespace norvane::protocol::openai_compat;

// A multi-turn request with tools, a tool call and its result, and a content-part message: about 4 KiB.
std::string request_text() {
  // Each of the eight topics adds one user and one assistant message, and every message ends in a
  // comma, so the fixed tail appended below continues the same messages array.
  std::string turns;
  const char* topics[] = {"the tram lines", "a day trip to Sintra", "where to eat pasteis de nata",
                          "the best viewpoints", "fado evenings", "museums open on Mondays",
                          "getting to the airport at night", "beaches reachable by train"};
  for (const char* topic : topics) {
    turns += R"({"role":"user","content":"Could you tell me about )";
    turns += topic;
    turns += R"( in Lisbon? I will be there for three days in May with two children and a limited budget."},)";
    turns += R"({"role":"assistant","content":"Certainly. For )";
    turns += topic;
    turns += R"(, plan ahead: buy a Viva Viagem card, go early in the morning, and keep an eye on opening hours, )"
             R"(which change with the season. Ask me for a day-by-day plan if you like."},)";
  }
  // The first two adjacent raw literals join at compile time into one char array; wrapping them in
  // std::string is what lets the following + calls concatenate with `turns` and the remaining
  // literals.
  return std::string(R"({"model":"openai/gpt-4.1-mini","models":["openai/gpt-4.1-mini","anthropic/claude-sonnet-4"],)"
                     R"("messages":[{"role":"system","content":"You are a concise travel assistant."},)") +
         turns +
         R"({"role":"user","content":[{"type":"text","text":"And the weather tomorrow?"},)"
         R"({"type":"image_url","image_url":{"url":"https://example.com/sky.jpg","detail":"low"}}]},)"
         R"({"role":"assistant","content":null,"tool_calls":[{"id":"call_1","type":"function",)"
         R"("function":{"name":"get_weather","arguments":"{\"city\":\"Lisbon\",\"day\":\"tomorrow\"}"}}]},)"
         R"({"role":"tool","tool_call_id":"call_1","content":"{\"high\":24.5,\"low\":16,\"sky\":\"clear\"}"}],)"
         R"("temperature":0.7,"max_tokens":512,"stream":false,)"
         R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Forecast for a city",)"
         R"("parameters":{"type":"object","properties":{"city":{"type":"string"},"day":{"type":"string",)"
         R"("enum":["today","tomorrow"]}},"required":["city"]},"strict":true}},)"
         R"({"type":"function","function":{"name":"book_table","parameters":{"type":"object",)"
         R"("properties":{"restaurant":{"type":"string"},"people":{"type":"integer"}}}}}],)"
         R"("tool_choice":"auto","seed":42,"user":"user-1234"})";
}

// One content chunk as providers stream it: about 300 bytes.
const std::string kChunk =
    R"({"id":"chatcmpl-9xYz8aBcDeFgHiJkLmNoP","object":"chat.completion.chunk","created":1735689600,)"
    R"("model":"gpt-4.1-mini-2025-04-14","system_fingerprint":"fp_44709d6fcb","choices":[{"index":0,)"
    R"("delta":{"content":" between 16 and 24 degrees."},"logprobs":null,"finish_reason":null}],)"
    R"("service_tier":"default","obfuscation":"Zx9"})";

// Marks the run as failed with the parse error's display text when `p` holds an error; a
// successful result passes without effect.
template <class Parsed>
void require(const Parsed& p, benchmark::State& state) {
  if (!p.ok()) state.SkipWithError(p.error().display().c_str());
}

void BM_ReadRequest(benchmark::State& state) {
  // The text is built before the counter starts, so building it adds nothing to allocs_per_op; the
  // counter writes its figure when `allocs` is destroyed at the end of the function.
  const std::string text = request_text();
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto r = CreateChatCompletionRequest::parse(text);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
  // Throughput is input size times iterations: about 4096 bytes over 10000 iterations reports
  // roughly 41 MB processed.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadRequest);

void BM_WriteRequest(benchmark::State& state) {
  const std::string text = request_text();
  // Parsed once outside the loop so that only the writer is timed.
  auto r = CreateChatCompletionRequest::parse(text);
  require(r, state);
  std::string out;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    // Clearing keeps the buffer's capacity, so after the first pass the writer appends into memory
    // already held, and allocs_per_op shows the writer's allocations rather than the buffer's
    // growth.
    out.clear();
    CreateChatCompletionRequest::write_json(*r, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Every pass writes the same record, so the size left by the last pass is the output size of
  // each iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_WriteRequest);

void BM_ReadReply(benchmark::State& state) {
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    // The reply text is the shared inline string, built before main, so nothing in the loop
    // constructs it.
    auto r = CreateChatCompletionResponse::parse(bench_inputs::kReply);
    require(r, state);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bench_inputs::kReply.size()));
  state.counters["bytes"] = static_cast<double>(bench_inputs::kReply.size());
}
BENCHMARK(BM_ReadReply);

// Read from the event's data, written again into a fresh buffer for the caller.
void BM_ChunkReadAndWrite(benchmark::State& state) {
  // Unlike BM_WriteRequest, write_json here returns a new string on each pass, so the output
  // buffer's allocation is counted in every operation.
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto c = CreateChatCompletionStreamResponse::parse(kChunk);
    require(c, state);
    std::string out = CreateChatCompletionStreamResponse::write_json(*c);
    benchmark::DoNotOptimize(out.data());
  }
  // Bytes processed count the chunk read, not the text written back.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk.size()));
  state.counters["bytes"] = static_cast<double>(kChunk.size());
}
BENCHMARK(BM_ChunkReadAndWrite);

}  // namespace
