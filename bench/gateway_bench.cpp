// The gateway's hot paths: a caller's request turned into one candidate's upstream body (either protocol, through
// its adapter as the failover loops do), and
// one upstream stream chunk or Anthropic stream event turned into the caller's chunk text. Each reports its
// allocations per operation.
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_count.hpp"
#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "core/json_entry.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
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

// The body of one candidate, as the failover loops render it: through the protocol's adapter, with the
// request's render memo. `target` names the candidate; the HTTP client is not used by rendering.
norvane::gateway::UpstreamTarget target_for(std::string_view provider, std::string_view model) {
  return norvane::gateway::UpstreamTarget{nullptr, "", nullptr, provider, model, 8192, {}};
}

// The first OpenAI-compatible candidate of a request: read into the neutral model, rendered, written.
void BM_RequestToUpstreamBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  if (!caller.ok()) {
    state.SkipWithError("request did not parse");
    return;
  }
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  const auto target = target_for("openrouter", "gpt-4.1-mini");
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    norvane::gateway::RenderMemo memo;
    auto rendered = adapter.render(*caller, target, memo);
    body = std::move(rendered->text);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request_text().size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RequestToUpstreamBody);

// A request from its text, as a blocking call takes it: read (parse_chat_request), then rendered for its first
// candidate. Beside the case above, the 4.8 KB request shows the reader's share; the small one is a typical
// call's whole entry path.
void BM_TextToUpstreamBody(benchmark::State& state, const std::string& text) {
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  const auto target = target_for("openrouter", "gpt-4.1-mini");
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto caller = norvane::parse_chat_request(text);
    norvane::gateway::RenderMemo memo;
    auto rendered = adapter.render(*caller, target, memo);
    body = std::move(rendered->text);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK_CAPTURE(BM_TextToUpstreamBody, large, request_text());
BENCHMARK_CAPTURE(BM_TextToUpstreamBody, small,
                  std::string(R"({"model":"openrouter/gpt-4.1-mini","messages":[{"role":"user","content":"Say hello in one word."}]})"));

// The way through the neutral request that the adapter keeps for a request whose kept values might read back
// otherwise: read into the neutral request with every kept copy, rendered, written.
void BM_RequestThroughNeutral(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto rendered = gw::render_openai_compat_request(gw::request_from_wire(*caller, "gpt-4.1-mini"), "openrouter");
    body.clear();
    wire::CreateChatCompletionRequest::write_json(*rendered, body);
    benchmark::DoNotOptimize(body.data());
  }
}
BENCHMARK(BM_RequestThroughNeutral);

// Each further OpenAI-compatible candidate of the same request: the memo's body with its model put in.
void BM_LaterCandidateBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  norvane::gateway::RenderMemo memo;
  if (!adapter.render(*caller, target_for("openrouter", "gpt-4.1"), memo).ok()) {
    state.SkipWithError("request did not render");
    return;
  }
  const auto target = target_for("groq", "gpt-4.1-mini");
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto rendered = adapter.render(*caller, target, memo);
    body = std::move(rendered->text);
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_LaterCandidateBody);

// The same request for an Anthropic candidate: read, checked for unmapped fields, rendered, written. Its
// `seed` has no Anthropic equivalent and would be refused, so it is left out.
void BM_RequestToAnthropicBody(benchmark::State& state) {
  auto caller = wire::CreateChatCompletionRequest::parse(request_text());
  if (!caller.ok()) {
    state.SkipWithError("request did not parse");
    return;
  }
  norvane::json::Value seed;
  caller->extra.swap_take("seed", &seed);
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::anthropic::kProtocol);
  const auto target = target_for("anthropic", "claude-sonnet-4");
  std::string body;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    norvane::gateway::RenderMemo memo;
    auto rendered = adapter.render(*caller, target, memo);
    if (!rendered.ok()) {
      state.SkipWithError(rendered.error().fmt().c_str());
      break;
    }
    body = std::move(rendered->text);
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(request_text().size()));
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_RequestToAnthropicBody);

// The reader's share of the case below: the upstream chunk's text read into its record.
void BM_ChunkRead(benchmark::State& state) {
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto chunk = wire::CreateChatCompletionStreamResponse::parse(kChunk);
    benchmark::DoNotOptimize(chunk->id.data());
  }
}
BENCHMARK(BM_ChunkRead);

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

// The same chunk as the stream's event handler takes it: through the adapter's decoder, which writes a chunk
// like this one straight from the upstream record when that gives the same bytes. Each text its own string.
void BM_ChunkToCallerTextDirect(benchmark::State& state) {
  const auto& adapter = norvane::gateway::adapter_for(norvane::protocol::openai_compat::kProtocol);
  auto decoder = adapter.event_decoder(target_for("openrouter", "gpt-4.1-mini"), false);
  gw::StreamRenderState render_state;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto event = decoder->decode_for_caller(kChunk, "openrouter/gpt-4.1-mini", render_state);
    if (!event.text) {
      state.SkipWithError("the chunk took the neutral way");
      return;
    }
    benchmark::DoNotOptimize(event.text->data());
  }
  state.counters["chunk_bytes"] = static_cast<double>(kChunk.size());
}
BENCHMARK(BM_ChunkToCallerTextDirect);

// The same as the stream pump queues it: each chunk's text a string of its own.
void BM_ChunkToQueuedText(benchmark::State& state) {
  norvane::gateway::openai_compat::StreamRenderState render_state;
  bench_alloc::AllocCounter allocs(state);
  for (auto _ : state) {
    auto chunk = wire::CreateChatCompletionStreamResponse::parse(kChunk);
    auto rendered = gw::chunk_to_wire(gw::chunk_from_wire(std::move(*chunk)), "openrouter", render_state);
    rendered.model = "openrouter/gpt-4.1-mini";
    std::string out = wire::CreateChatCompletionStreamResponse::write_json(rendered);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ChunkToQueuedText);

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
    bool finished = false;
    auto read = norvane::protocol::anthropic::MessageStreamEvent::parse(event, "anthropic", finished);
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
