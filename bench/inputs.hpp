/*
 * Builds the shared benchmark inputs: base64_blob makes filler text from a fixed xorshift
 * sequence, image_request wraps about 1 MiB of it in a chat request, multi_turn_request cycles a
 * small list of turns until the text passes 4 KiB, and the chunk and reply are fixed literals.
 * Each builder fills a function-local static on its first call and returns a reference to it, so
 * the text is built once per process and every benchmark in a run reads the same object.
 */
#pragma once
// The inputs the JSON benchmarks share: a request carrying one large base64 image (string-heavy), a typical
// multi-turn request, a whole reply and a stream chunk.
#include <cstdint>
#include <iterator>
#include <string>

#include "json/writer.hpp"

namespace bench_inputs {

// Deterministic base64 text of about `bytes` bytes.
inline std::string base64_blob(std::size_t bytes) {
  // 64 letters plus the terminating NUL; the index below never exceeds 63, so the NUL is never
  // emitted.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  s.reserve(bytes);
  // A 32-bit xorshift sequence from a fixed seed, so every call with the same size yields the same
  // text; no padding '=' is ever added.
  std::uint32_t x = 2463534242u;
  while (s.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The low six bits pick one of the 64 letters, and the loop stops at exactly `bytes`
    // characters: an argument of 5 gives five letters.
    s.push_back(kAlphabet[x & 63]);
  }
  return s;
}

// About 1 MiB: one user message with a short text part and one image part holding a base64 data URL.
inline const std::string& image_request() {
  static const std::string text = [] {
    std::string s = R"({"model":"gpt-4o","messages":[{"role":"system","content":"You describe images."},)"
                    R"({"role":"user","content":[{"type":"text","text":"What is in this image?"},)"
                    R"({"type":"image_url","image_url":{"url":"data:image/png;base64,)";
    // 1048576 less 400 bytes of blob leaves room for the JSON around it, keeping the whole request
    // near 1 MiB.
    s += base64_blob((1u << 20) - 400);
    s += R"(","detail":"high"}}]}],"max_tokens":300,"temperature":0.2,"stream":false})";
    return s;
  }();
  return text;
}

// About 4 KiB: a conversation of several turns with escapes, non-ASCII text, tool calls and sampling options.
inline const std::string& multi_turn_request() {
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
    // The tail opens with a last user message and then closes the messages array and the object,
    // so every turn appended before it must end with a comma.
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
      // The size is checked before each pass, so the result is at least 4096 bytes and can
      // overshoot by up to one turn.
      const auto& turn = turns[i % std::size(turns)];
      s += R"({"role":"user","content":)";
      norvane::json::append_quoted(s, turn[0]);
      s += "},";
      // A null answer is expanded into a tool call, its tool result and a final assistant message
      // instead of one reply.
      if (turn[1] == nullptr) {
        // The loop index keeps each tool call id distinct, for example call_7f3a9c2 on the third
        // pass, and the tool message repeats the same id.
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
inline const std::string& stream_chunk() {
  // Carries an explicit null usage beside the null logprobs and finish_reason.
  static const std::string text =
      R"({"id":"chatcmpl-9xYzAbCdEfGhIjKlMnOpQrStUvW","object":"chat.completion.chunk","created":1718000000,)"
      R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,)"
      R"("delta":{"content":" the quick brown fox"},"logprobs":null,"finish_reason":null}],"usage":null})";
  return text;
}

// A reply with one tool-calling choice, usage details and undeclared keys: about 1 KiB.
inline const std::string kReply =
    R"({"id":"chatcmpl-9xYz8aBcDeFgHiJkLmNoP","object":"chat.completion","created":1735689600,)"
    R"("model":"gpt-4.1-mini-2025-04-14","choices":[{"index":0,"message":{"role":"assistant",)"
    R"("content":"Tomorrow Lisbon will be clear and warm, between 16 and 24 degrees. A light jacket for the )"
    R"(evening is enough; the wind picks up by the river after sunset. I can also book a table if you tell )"
    R"(me where.","refusal":null,"annotations":[],"tool_calls":[{"id":"call_abc123","type":"function",)"
    R"("function":{"name":"book_table","arguments":"{\"restaurant\":\"Cervejaria Ramiro\",\"people\":4}"}}]},)"
    R"("logprobs":null,"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":1024,"completion_tokens":88,)"
    R"("total_tokens":1112,"prompt_tokens_details":{"cached_tokens":896,"audio_tokens":0},)"
    R"("completion_tokens_details":{"reasoning_tokens":32,"audio_tokens":0,"accepted_prediction_tokens":0,)"
    R"("rejected_prediction_tokens":0}},"service_tier":"default","system_fingerprint":"fp_44709d6fcb",)"
    R"("x_request_id":"req_01HZABCDEF","provider":{"name":"openai","region":"us-east-1"}})";

// Returns that same object by reference, like the accessors above.
inline const std::string& reply() { return kReply; }

}  // namespace bench_inputs
