// The gateway's hot paths: a caller's request turned into one candidate's upstream body (either protocol), and
// one upstream stream chunk or Anthropic stream event turned into the caller's chunk text. Each reports its
// allocations per operation.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.hpp"
#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/anthropic/api/messages/render.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace {

namespace wire = norvane::protocol::openai_compat;
namespace gw = norvane::gateway::openai_compat;

// About 4 KiB: a multi-turn conversation with a tool, a tool call and its result, and undeclared keys.
std::string request_text() {
  std::string messages = R"({"role":"system","content":"You are a careful assistant. Answer in short sentences and cite tools when used."})";
  for (int i = 0; i < 12; ++i) {
    messages += R"(,{"role":"user","content":"Question )" + std::to_string(i) +
                R"(: what is the weather like in Lisbon, Porto and Faro this weekend, and should I pack a coat?"})";
    messages += R"(,{"role":"assistant","content":null,"tool_calls":[{"id":"call_)" + std::to_string(i) +
                R"(","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\"Lisbon\"}"}}]})";
    messages += R"(,{"role":"tool","tool_call_id":"call_)" + std::to_string(i) + R"(","content":"{\"high\":24,\"low\":16}"})";
  }
  return R"({"model":"openrouter/gpt-4.1-mini","messages":[)" + messages +
         R"(],"temperature":0.7,"max_tokens":512,"stream":true,"stream_options":{"include_usage":true},)"
         R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Forecast","parameters":{"type":"object","properties":{"city":{"type":"string"}},"required":["city"]}}}],)"
         R"("tool_choice":"auto","seed":7,"user":"u-1"})";
}

const std::string kChunk =
    R"({"id":"chatcmpl-9a8b7c6d5e4f","object":"chat.completion.chunk","created":1735689600,"model":"gpt-4.1-mini-2025-04-14",)"
    R"("system_fingerprint":"fp_abc123","choices":[{"index":0,"delta":{"content":"The forecast for Lisbon shows clear skies "},)"
    R"("logprobs":null,"finish_reason":null}],"service_tier":"default","obfuscation":"a1b2c3"})";

void BM_RequestToUpstreamBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  if (!caller.ok()) {
    state.SkipWithError("request did not parse");
    return;
  }
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto neutral = gw::request_from_wire(wire::CreateChatCompletionRequest::clone(*caller), "gpt-4.1-mini");
    auto rendered = gw::render_openai_compat_request(std::move(neutral), "openrouter");
    body.clear();
    wire::CreateChatCompletionRequest::write_json(*rendered, body);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request_text().size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RequestToUpstreamBody);

// The same body from the text prepared once per request: what each further OpenAI-compatible candidate costs.
// The same request for an Anthropic candidate: read into the neutral model, rendered, written.
void BM_RequestToAnthropicBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  if (!caller.ok()) {
    state.SkipWithError("request did not parse");
    return;
  }
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto neutral = gw::request_from_wire(wire::CreateChatCompletionRequest::clone(*caller), "claude-sonnet-4");
    auto rendered = norvane::gateway::anthropic::render_anthropic_request(neutral, "anthropic", 8192);
    if (!rendered.ok()) {
      state.SkipWithError(rendered.error().fmt().c_str());
      break;
    }
    body = norvane::protocol::anthropic::MessagesRequest::write_json(*rendered);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request_text().size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RequestToAnthropicBody);

void BM_PreparedBodyPerCandidate(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  gw::PreparedRequestBody prepared(*caller);
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    body.clear();
    prepared.write("gpt-4.1-mini", body);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_PreparedBodyPerCandidate);

// Preparing that body: once per request.
void BM_PrepareBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(gw::PreparedRequestBody(*caller));
}
BENCHMARK(BM_PrepareBody);

void BM_ChunkToCallerText(benchmark::State& state) {
  norvane::gateway::openai_compat::StreamRenderState render_state;
  std::string out;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto chunk = wire::CreateChatCompletionStreamResponse::parse(kChunk);
    auto rendered = gw::chunk_to_wire(gw::chunk_from_wire(std::move(*chunk)), "openrouter", render_state);
    rendered.model = "openrouter/gpt-4.1-mini";
    out.clear();
    wire::CreateChatCompletionStreamResponse::write_json(rendered, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["chunk_bytes"] = static_cast<double>(kChunk.size());
}
BENCHMARK(BM_ChunkToCallerText);

// One Anthropic text delta event, read from its data line and written as the caller's chunk.
void BM_AnthropicEventToCallerText(benchmark::State& state) {
  const std::string event =
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"The forecast for Lisbon shows clear skies "}})";
  norvane::gateway::anthropic::AnthropicStreamState stream;
  stream.message_id = "msg_01XFDUDYJgAACzvnptvVoYEL";
  stream.model = "claude-sonnet-4-20250514";
  gw::StreamRenderState render_state;
  std::string out;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    bool finished = false, failed = false;
    auto read = norvane::protocol::anthropic::MessageStreamEvent::parse(event, "anthropic", finished, failed);
    auto chunk = norvane::gateway::anthropic::chunk_from_anthropic_event(stream, std::move(*read));
    auto rendered = gw::chunk_to_wire(std::move(*chunk), "anthropic", render_state);
    rendered.model = "anthropic/claude-sonnet-4";
    out.clear();
    wire::CreateChatCompletionStreamResponse::write_json(rendered, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["event_bytes"] = static_cast<double>(event.size());
}
BENCHMARK(BM_AnthropicEventToCallerText);

}  // namespace
