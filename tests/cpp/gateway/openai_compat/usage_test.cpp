/*
 * Tests conversion of token usage between the chat-completions wire object and the neutral
 * GatewayUsage. usage_from_wire moves the prompt, completion and total counts plus the reasoning,
 * cached and cache-write counters into neutral fields. Every other wire field is kept as JSON
 * under the "openai_compat" extension. usage_to_wire rebuilds a wire object from those counts and
 * that kept JSON. Round-trip cases check both directions; neutral-only cases check defaults,
 * dropped details and 32-bit limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/openai_compat/api/chat_completions/usage.hpp"

namespace norvane::gateway::openai_compat {
namespace {

namespace wire = protocol::openai_compat;
using testing::parse_value;

// On a parse failure it records the failure and returns a default usage, so the remaining cases
// still run.
wire::CompletionUsage wire_usage(std::string_view text) {
  auto u = json::from_value<wire::CompletionUsage>(parse_value(text));
  EXPECT_TRUE(u.ok()) << text;
  return u.ok() ? std::move(*u) : wire::CompletionUsage{};
}

// Wrapping in Tristate writes the usage as a present value, giving the exact text the cases
// compare.
std::string text_of(const wire::CompletionUsage& u) {
  std::string out;
  json::write(out, json::Tristate<wire::CompletionUsage>(u));
  return out;
}

// Summarizes usage as "input/output/total r<reasoning> cr<cache read> cw<cache write>", with "-"
// for an absent count. When any extension exists, the kept openai_compat JSON follows, e.g.
// "10/5/15 r- cr4 cw- {\"prompt_tokens_details\":{}}".
std::string counts(const GatewayUsage& u) {
  auto n = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  std::string kept = u.extensions.empty() ? "" : " " + json::to_string(*u.extensions.find("openai_compat"));
  return n(u.input_tokens) + "/" + n(u.output_tokens) + "/" + n(u.total_tokens) + " r" + n(u.reasoning_tokens) +
         " cr" + n(u.cache_read_tokens) + " cw" + n(u.cache_write_tokens) + kept;
}

// The expected "back" text lists keys in sorted order, not input order. For example,
// cache_write_tokens precedes cached_tokens because '_' sorts before 'd'. Counters taken into
// neutral fields are removed from the kept object and reinserted on the way back.
TEST(UsageConversion, WireRoundTrip) {
  struct Case {
    const char* what;
    const char* wire;
    const char* neutral;
    const char* back;
  };
  const std::vector<Case> cases = {
      {"three counts only", R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})",
       "10/5/15 r- cr- cw-", R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15})"},
      {"cached tokens alone leave an empty kept object",
       R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}})",
       R"(10/5/15 r- cr4 cw- {"prompt_tokens_details":{}})",
       R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}})"},
      {"other counters come back beside the neutral ones",
       R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"prompt_tokens_details":{"audio_tokens":2,"cached_tokens":4,"cache_write_tokens":6,"x":1},"completion_tokens_details":{"reasoning_tokens":7,"accepted_prediction_tokens":0,"y":[]},"provider_cost":0.5})",
       R"(2/1/3 r7 cr4 cw6 {"prompt_tokens_details":{"audio_tokens":2,"x":1},"completion_tokens_details":{"accepted_prediction_tokens":0,"y":[]},"provider_cost":0.5})",
       R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"completion_tokens_details":{"accepted_prediction_tokens":0,"reasoning_tokens":7,"y":[]},"prompt_tokens_details":{"audio_tokens":2,"cache_write_tokens":6,"cached_tokens":4,"x":1},"provider_cost":0.5})"},
  };
  for (const auto& c : cases) {
    auto neutral = usage_from_wire(wire_usage(c.wire));
    EXPECT_EQ(counts(neutral), c.neutral) << c.what;
    // The provider "groq" has no namespace here, so only the openai_compat object is restored.
    EXPECT_EQ(text_of(usage_to_wire(neutral, "groq")), c.back) << c.what;
  }
}

// GatewayUsage fields run input, output, total, reasoning, cache read, cache write, extensions. A
// cache-read count of 4294967296 (2^32) drops prompt_tokens_details entirely. Totals are truncated
// instead: 4294967297 becomes 1.
TEST(UsageConversion, NeutralToWire) {
  struct Case {
    const char* what;
    GatewayUsage usage;
    const char* kept;  // the "openai_compat" object, or null
    const char* wire;
  };
  const std::vector<Case> cases = {
      {"counts from another protocol get fresh detail objects",
       {10, 5, 15, 3, 7, std::nullopt, {}}, nullptr,
       R"({"completion_tokens":5,"prompt_tokens":10,"total_tokens":15,"completion_tokens_details":{"reasoning_tokens":3},"prompt_tokens_details":{"cached_tokens":7}})"},
      {"absent counts are zero", {}, nullptr, R"({"completion_tokens":0,"prompt_tokens":0,"total_tokens":0})"},
      {"a kept non-object detail is dropped without a count", {1, 1, 2, {}, {}, {}, {}},
       R"({"prompt_tokens_details":7})", R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2})"},
      {"a kept non-object detail is replaced when a count exists", {1, 1, 2, {}, std::nullopt, 9, {}},
       R"({"prompt_tokens_details":"x"})",
       R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"prompt_tokens_details":{"cache_write_tokens":9}})"},
      {"a count beyond 32 bits drops only the details it sits in", {1, 1, 2, 4, 4294967296ull, {}, {}}, nullptr,
       R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"completion_tokens_details":{"reasoning_tokens":4}})"},
      {"a kept counter of the wrong kind drops its details", {1, 1, 2, {}, {}, {}, {}},
       R"({"completion_tokens_details":{"audio_tokens":"3"},"z":null})",
       R"({"completion_tokens":1,"prompt_tokens":1,"total_tokens":2,"z":null})"},
      {"wide totals keep their low 32 bits", {4294967297ull, 0, 4294967298ull, {}, {}, {}, {}}, nullptr,
       R"({"completion_tokens":0,"prompt_tokens":1,"total_tokens":2})"},
  };
  // Each case is copied because the cases are const and the kept object must be added to the
  // usage.
  for (auto c : cases) {
    // The kept JSON goes under "openai_compat", as usage_from_wire would have stored it.
    if (c.kept) c.usage.extensions.put("openai_compat", parse_value(c.kept));
    EXPECT_EQ(text_of(usage_to_wire(c.usage, "groq")), c.wire) << c.what;
  }
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
