// Reading JSON text into a json::Value and writing it back, on three shapes of input the client handles: a
// request carrying one large base64 image (string-heavy), a typical multi-turn request, and a stream chunk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>

#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace {

using norvane::json::parse;
using norvane::json::Reader;
using norvane::json::to_string;
using norvane::json::Value;

// Deterministic base64 text of about `bytes` bytes.
std::string base64_blob(std::size_t bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(bytes);
  std::uint32_t x = 2463534242u;
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s.push_back(kAlphabet[x & 63]);
  }
  return s;
}

// About 1 MiB: one user message with a short text part and one image part holding a base64 data URL.
const std::string& image_request() {
  static const std::string text = [] {
    std::string s = R"({"model":"gpt-4o","messages":[{"role":"system","content":"You describe images."},)"
                    R"({"role":"user","content":[{"type":"text","text":"What is in this image?"},)"
                    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)";
    s += base64_blob((1u << 20) - 400);
    s += R"(","detail":"high"}}]}],"max_tokens":300,"temperature":0.2,"stream":false})";
    return s;
  }();
  return text;
}

// About 4 KiB: a conversation of several turns with escapes, non-ASCII text, tool calls and sampling options.
const std::string& multi_turn_request() {
  static const std::string text = [] {
    const char* turns[][2] = {
        {"How do I read a file line by line in Python?",
         "Use a with block:\n\n```python\nwith open(\"data.txt\") as f:\n    for line in f:\n        "
         "print(line.rstrip())\n```\nThe file is closed when the block ends."},
        {"And in C++? Keep it short, please \u2014 I\u2019m on my phone.",
         "Use std::getline:\n\n```cpp\nstd::ifstream in(\"data.txt\");\nfor (std::string line; "
         "std::getline(in, line);) std::cout << line << '\\n';\n```"},
        {"What is the weather in Z\u00fcrich right now?", nullptr},
        {"Thanks! Summarise our conversation in one sentence, then list three follow-up questions.",
         "We covered reading files line by line and checked the weather in Z\u00fcrich.\n1. How do I handle a "
         "missing file?\n2. How do I read UTF-16 text?\n3. How can I read large files quickly?"},
    };
    const std::string tail =
        R"({"role":"user","content":[{"type":"text","text":"Which of these is fastest for a 10 GB file?"}]}],)"
        R"("tools":[{"type":"function","function":{"name":"get_weather","description":"Current weather for a city",)"
        R"("parameters":{"type":"object","properties":{"city":{"type":"string"},"unit":{"type":"string",)"
        R"("enum":["celsius","fahrenheit"]}},"required":["city"],"additionalProperties":false},"strict":true}}],)"
        R"("tool_choice":"auto","temperature":0.7,"top_p":1,"max_completion_tokens":1024,"n":1,"seed":42,)"
        R"("presence_penalty":0.0,"frequency_penalty":0.25,"logit_bias":{"50256":-100},"user":"user-1234",)"
        R"("stream":true,"stream_options":{"include_usage":true},"metadata":{"session":"a1b2c3","tier":"free"}})";
    std::string s = R"({"model":"gpt-4o-mini","messages":[)"
                    R"({"role":"system","content":"You are a helpful assistant.\nAnswer briefly and cite sources."},)";
    // Turns go round the list until the request reaches its size; the conversation is real text throughout.
    for (std::size_t i = 0; s.size() + tail.size() < 4096; ++i) {
      const auto& turn = turns[i % std::size(turns)];
      s += R"({"role":"user","content":)";
      norvane::json::append_quoted(s, turn[0]);
      s += "},";
      if (turn[1] == nullptr) {
        std::string id = "call_7f3a9c" + std::to_string(i);
        s += R"({"role":"assistant","content":null,"tool_calls":[{"id":")" + id + R"(","type":"function",)"
             R"("function":{"name":"get_weather","arguments":"{\"city\":\"Z\u00fcrich\",\"unit\":\"celsius\"}"}}]},)"
             R"({"role":"tool","tool_call_id":")" + id +
             R"(","content":"{\"temperature\":18.5,\"sky\":\"cloudy\"}"},)"
             R"({"role":"assistant","content":"It is 18.5 \u00b0C and cloudy in Z\u00fcrich."},)";
      } else {
        s += R"({"role":"assistant","content":)";
        norvane::json::append_quoted(s, turn[1]);
        s += "},";
      }
    }
    return s + tail;
  }();
  return text;
}

// About 300 bytes: one stream chunk carrying a content delta.
const std::string& stream_chunk() {
  static const std::string text =
      R"({"id":"chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUvW","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
      R"("delta":{"content":" the quick brown fox"},"logprobs":null,"finish_reason":null}],"usage":null})";
  return text;
}

const std::string& input(int which) {
  switch (which) {
    case 0: return image_request();
    case 1: return multi_turn_request();
    default: return stream_chunk();
  }
}

const char* input_name(int which) {
  switch (which) {
    case 0: return "image_1MiB";
    case 1: return "multi_turn_4KiB";
    default: return "chunk_300B";
  }
}

// Labels the benchmark with the input its argument names and returns that input, parsed into `value` when
// asked. An input that does not parse skips the benchmark: a broken input must not pass for a fast one.
const std::string& prepare(benchmark::State& state, Value* value = nullptr) {
  const int which = static_cast<int>(state.range(0));
  state.SetLabel(input_name(which));
  const std::string& text = input(which);
  auto v = parse(text);
  if (!v.ok()) state.SkipWithError(v.error().display().c_str());
  else if (value) *value = std::move(*v);
  return text;
}

void BM_ParseValue(benchmark::State& state) {
  const std::string& text = prepare(state);
  for (auto _ : state) {
    auto v = parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseValue)->DenseRange(0, 2);

// Validation without building anything: what an untagged union's capture costs.
void BM_SkipValue(benchmark::State& state) {
  const std::string& text = prepare(state);
  for (auto _ : state) {
    Reader r(text);
    auto span = r.skip_value();
    benchmark::DoNotOptimize(span);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SkipValue)->DenseRange(0, 2);

// Writing into one reused buffer (as a stream writes each chunk), and into a fresh string each time (as a
// caller turning one value into one body does).
template <bool Fresh>
void BM_WriteValue(benchmark::State& state) {
  Value v;
  prepare(state, &v);
  std::string out;
  for (auto _ : state) {
    if constexpr (Fresh) {
      out = to_string(v);
    } else {
      out.clear();
      norvane::json::append_value(out, v);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK_TEMPLATE(BM_WriteValue, false)->DenseRange(0, 2);
BENCHMARK_TEMPLATE(BM_WriteValue, true)->DenseRange(0, 2);

}  // namespace
