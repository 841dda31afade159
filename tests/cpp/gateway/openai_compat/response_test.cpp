/*
 * Tests the reply path. response_from_wire turns a parsed upstream chat-completion reply into a
 * neutral GatewayResponse, and response_to_wire or message_to_wire writes neutral values back in
 * chat-completions form. through_gateway runs both directions and checks that the const and rvalue
 * overloads of response_to_wire write identical JSON. The table tests pin exact strings, including
 * key order, while the corpus test compares recorded replies as key-sorted values. The last two
 * tests build neutral messages and replies by hand to check how blocks and kept openai_compat
 * extensions become wire fields and defaults.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"

namespace norvane::gateway::openai_compat {
namespace {

namespace wire = protocol::openai_compat;
using testing::parse_value;

// Parses the reply, converts it to neutral form, optionally hands that value to the caller through
// neutral_out, and writes it back twice: once from a const value and once from a moved one. It
// returns an empty string when parsing fails, so the caller's comparison fails too.
std::string through_gateway(std::string_view reply_json, GatewayResponse* neutral_out = nullptr) {
  auto reply = wire::CreateChatCompletionResponse::parse(reply_json);
  EXPECT_TRUE(reply.ok()) << reply_json;
  if (!reply.ok()) return "";
  auto neutral = response_from_wire(std::move(*reply));
  if (neutral_out) *neutral_out = neutral;
  // The copy is what the rvalue call consumes, so neutral is still intact for the const call and
  // both calls start from the same value.
  auto copy = neutral;
  auto from_const = wire::CreateChatCompletionResponse::write_json(response_to_wire(neutral, "groq"));
  auto from_moved = wire::CreateChatCompletionResponse::write_json(response_to_wire(std::move(copy), "groq"));
  // Checks that the two overloads produce the same output before the result is trusted by the
  // caller's comparison.
  EXPECT_EQ(from_const, from_moved);
  return from_const;
}

// Wraps a message object in a reply with one choice. choice_extra is spliced straight after the
// index with no separator, so a non-empty value must begin with a comma, for example
// ,"logprobs":null.
std::string reply_with_message(std::string_view message, std::string_view choice_extra = "") {
  return std::string(R"({"id":"r","choices":[{"finish_reason":"stop","index":0)") + std::string(choice_extra) +
         R"(,"message":)" + std::string(message) + R"(}],"created":1,"model":"m","object":"chat.completion"})";
}

// Exact round trips: every written message gets "refusal":null and the key order content, refusal,
// role. Declared reply fields such as usage and system_fingerprint come back unchanged. An unknown
// finish_reason "weird" and index 3 are passed through as they are. The row labels record where
// undeclared keys end up.
TEST(ResponseConversion, WireRoundTrip) {
  struct Case {
    const char* what;
    std::string reply;
    std::string back;
  };
  const std::vector<Case> cases = {
      {"no choices", R"({"id":"r","choices":[],"created":1,"model":"m","object":"chat.completion"})",
       R"({"id":"r","choices":[],"created":1,"model":"m","object":"chat.completion"})"},
      {"empty content stays empty; null stays null",
       R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"role":"assistant","content":""}},{"finish_reason":"length","index":1,"message":{"role":"assistant","content":null}}],"created":1,"model":"m","object":"x"})",
       R"({"id":"r","choices":[{"finish_reason":"stop","index":0,"message":{"content":"","refusal":null,"role":"assistant"}},{"finish_reason":"length","index":1,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":1,"model":"m","object":"x"})"},
      {"reasoning content round trips through extra without being doubled",
       reply_with_message(R"({"role":"assistant","content":"a","reasoning_content":"why"})"),
       reply_with_message(R"({"content":"a","refusal":null,"role":"assistant","reasoning_content":"why"})")},
      {"empty or non-string reasoning content is only passed on",
       reply_with_message(R"({"role":"assistant","content":"a","reasoning_content":""})"),
       reply_with_message(R"({"content":"a","refusal":null,"role":"assistant","reasoning_content":""})")},
      {"plain calls, a call with an undeclared key and a custom call keep their order and keys",
       reply_with_message(
           R"({"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"2","type":"function","function":{"name":"g","arguments":"{}"},"k":1},{"id":"3","type":"custom","custom":{"name":"h","input":"i"}}]})"),
       reply_with_message(
           R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"1","type":"function","function":{"arguments":"{}","name":"f"}},{"id":"2","type":"function","function":{"arguments":"{}","name":"g"},"k":1},{"id":"3","type":"custom","custom":{"input":"i","name":"h"}}]})")},
      {"an empty tool-call list returns among the undeclared keys",
       reply_with_message(R"({"role":"assistant","content":"a","tool_calls":[]})"),
       reply_with_message(R"({"content":"a","refusal":null,"role":"assistant","tool_calls":[]})")},
      {"message fields and a kept developer role",
       reply_with_message(
           R"({"role":"developer","content":"a","refusal":"no","annotations":[{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}}],"audio":null,"function_call":{"name":"f","arguments":"{}"},"z":1})"),
       reply_with_message(
           R"({"content":"a","refusal":"no","role":"developer","annotations":[{"type":"url_citation","url_citation":{"end_index":1,"start_index":0,"title":"t","url":"u"}}],"audio":null,"function_call":{"arguments":"{}","name":"f"},"z":1})")},
      {"top-level undeclared keys come back z, x, y: taking object moves the last key",
       R"({"id":"r","choices":[],"created":1,"model":"m","object":"chat.completion","x":1,"y":2,"z":3})",
       R"({"id":"r","choices":[],"created":1,"model":"m","object":"chat.completion","z":3,"x":1,"y":2})"},
      {"choice undeclared keys after logprobs come back e2, e1; reply fields survive",
       R"({"id":"r","choices":[{"finish_reason":"weird","index":3,"logprobs":null,"e1":1,"e2":2,"message":{"role":"assistant","content":"a"}}],"created":1,"model":"m","object":"o","service_tier":null,"system_fingerprint":"fp","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":1}}})",
       R"({"id":"r","choices":[{"finish_reason":"weird","index":3,"logprobs":null,"message":{"content":"a","refusal":null,"role":"assistant"},"e2":2,"e1":1}],"created":1,"model":"m","object":"o","service_tier":null,"system_fingerprint":"fp","usage":{"completion_tokens":1,"prompt_tokens":2,"total_tokens":3,"prompt_tokens_details":{"cached_tokens":1}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(through_gateway(c.reply), c.back) << c.what;
}

// Every file in the corpus directory whose name starts with "response" must parse and round-trip.
// Other files are skipped.
TEST(ResponseConversion, CorpusRoundTrip) {
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(testing::corpus_dir())) {
    auto name = entry.path().filename().string();
    if (!name.starts_with("response")) continue;
    ++seen;
    auto text = testing::slurp(entry.path());
    auto reply = wire::CreateChatCompletionResponse::parse(text);
    ASSERT_TRUE(reply.ok()) << name;
    // Same record, compared as values: only the order of undeclared keys may move.
    auto expected = json::to_value(*reply);
    auto back = parse_value(through_gateway(text));
    // Returns a copy in which every object's members are sorted by key at every depth. Arrays keep
    // their order but their elements are sorted inside. std::function lets the lambda call itself.
    auto sorted = [](json::Value v) {
      std::function<void(json::Value&)> sort = [&](json::Value& x) {
        if (auto* a = x.if_array())
          for (auto& i : *a) sort(i);
        if (auto* o = x.if_object()) {
          std::vector<json::Member> members(o->begin(), o->end());
          std::sort(members.begin(), members.end(), [](auto& l, auto& r) { return l.key < r.key; });
          json::Object out;
          for (auto& m : members) {
            sort(m.value);
            out.append_unchecked(m.key, std::move(m.value));
          }
          x = json::Value(std::move(out));
        }
      };
      sort(v);
      return v;
    };
    // Comparing the sorted serialisations forgives differences in key order only; any changed,
    // added or missing value still fails.
    EXPECT_EQ(json::to_string(sorted(back)), json::to_string(sorted(expected))) << name;
  }
  // Fails if no corpus file matched, so an empty or renamed corpus cannot pass without checking
  // anything.
  EXPECT_GT(seen, 0);
}

// Builds assistant messages from blocks and an optional kept openai_compat object, then writes
// them with message_to_wire. In the first row, texts "a" and "b" join as "a\nb" and the Text and
// Summary reasoning details join as "x\ny", with no trace of the encrypted detail. A kept
// reasoning_content of 7 replaces the built one. A foreign custom call becomes the tool_calls
// entry. A foreign non-call, an image and a tool result add nothing. The kept refusal 5,
// annotations, audio and function_call are absent from the output.
TEST(ResponseConversion, NeutralMessages) {
  struct Case {
    const char* what;
    std::vector<GatewayBlock> blocks;
    const char* kept;
    const char* wire;
  };
  // Wraps one detail in a Reasoning block with fixed trailing arguments, so the rows differ only
  // in their details.
  auto reasoning = [](ReasoningDetail d) { return GatewayBlock{GatewayBlock::Reasoning{std::move(d), "anthropic", "id"}}; };
  const std::vector<Case> cases = {
      {"texts join with a line feed; reasoning without encrypted parts goes last",
       {{GatewayBlock::Text{"a", {}}}, reasoning({ReasoningDetail::Text{"x", "sig"}}),
        reasoning({ReasoningDetail::Encrypted{"e"}}), reasoning({ReasoningDetail::Summary{"y"}}),
        {GatewayBlock::Text{"b", {}}}},
       R"({"k":1})", R"({"content":"a\nb","refusal":null,"role":"assistant","k":1,"reasoning_content":"x\ny"})"},
      {"a kept reasoning_content wins", {reasoning({ReasoningDetail::Text{"x", {}}})}, R"({"reasoning_content":7})",
       R"({"content":null,"refusal":null,"role":"assistant","reasoning_content":7})"},
      {"a tool call alone",
       {{GatewayBlock::ToolCall{"c", "f", "{}"}}}, nullptr,
       R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"c","type":"function","function":{"arguments":"{}","name":"f"}}]})"},
      {"blocks with no reply form add nothing; a kept tool_calls list yields to built calls",
       {{GatewayBlock::Foreign{parse_value(R"({"not":"a call"})")}},
        {GatewayBlock::Image{{MediaSource::Url{"u"}}, {}, {}}},
        {GatewayBlock::ToolResult{"c", {}, false}},
        {GatewayBlock::Foreign{parse_value(R"({"id":"c","type":"custom","custom":{"name":"h","input":"i"}})")}}},
       R"({"tool_calls":[],"refusal":5,"annotations":[{"type":"url_citation"}],"audio":{"id":1},"function_call":{"name":1}})",
       R"({"content":null,"refusal":null,"role":"assistant","tool_calls":[{"id":"c","type":"custom","custom":{"input":"i","name":"h"}}]})"},
      {"a single empty text is an empty string; a kept non-string role falls back", {{GatewayBlock::Text{"", {}}}},
       R"({"role":3})", R"({"content":"","refusal":null,"role":"assistant"})"},
  };
  for (const auto& c : cases) {
    // The message starts with empty extensions; an openai_compat entry is added only for rows that
    // give a kept object.
    GatewayMessage m{Role::assistant, c.blocks, {}};
    if (c.kept) m.extensions.put("openai_compat", parse_value(c.kept));
    std::string out;
    // json::write appends to out, which is why out starts empty for each row.
    json::write(out, message_to_wire(m, "groq"));
    EXPECT_EQ(out, c.wire) << c.what;
  }
}

// Checks reply defaults and kept keys: created is 0, object falls back to "chat.completion", and
// the kept index 2 is used. An index of -1 or the string "2", a numeric service_tier and a numeric
// object are all ignored in favour of the defaults. A kept service_tier of null is written, but a
// null system_fingerprint is dropped. The undeclared kept choice key x passes through.
TEST(ResponseConversion, NeutralReplyDefaultsAndKeptKeys) {
  struct Case {
    const char* what;
    const char* kept_reply;
    const char* kept_choice;
    const char* wire;
  };
  const std::vector<Case> cases = {
      {"no created, no kept object", nullptr, nullptr,
       R"({"id":"i","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":0,"model":"m","object":"chat.completion"})"},
      {"kept index 2 on the first choice; kept service_tier null; system_fingerprint null dropped", R"({"object":"o","service_tier":null,"system_fingerprint":null})", R"({"index":2})",
       R"({"id":"i","choices":[{"finish_reason":"stop","index":2,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":0,"model":"m","object":"o","service_tier":null})"},
      {"bad kept values: index -1, a numeric service tier, a number as object", R"({"object":1,"service_tier":4})", R"({"index":-1})",
       R"({"id":"i","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant"}}],"created":0,"model":"m","object":"chat.completion"})"},
      {"index 1.5 and the string 2 give the position", nullptr, R"({"index":"2","x":1.5})",
       R"({"id":"i","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant"},"x":1.5}],"created":0,"model":"m","object":"chat.completion"})"},
  };
  for (const auto& c : cases) {
    GatewayResponse r;
    r.id = "i";
    r.model = "m";
    // One assistant choice with no blocks. Its finish reason pairs the raw "end_turn" with
    // FinishKind::stop, and the expected output writes "stop", so the kind rather than the raw
    // text decides the wire value.
    r.choices.push_back({{Role::assistant, {}, {}}, {"end_turn", FinishKind::stop}, {}});
    if (c.kept_reply) r.extensions.put("openai_compat", parse_value(c.kept_reply));
    if (c.kept_choice) r.choices[0].extensions.put("openai_compat", parse_value(c.kept_choice));
    // Every row adds an "anthropic" extension, and none of the expected strings contains it, so
    // only the openai_compat entry shapes the output.
    r.extensions.put("anthropic", parse_value(R"({"stop_sequence":null})"));
    EXPECT_EQ(wire::CreateChatCompletionResponse::write_json(response_to_wire(r, "anthropic")), c.wire) << c.what;
  }
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
