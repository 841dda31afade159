// Whole Anthropic replies into the neutral reply, and on to the caller's chat-completions reply.
#include <gtest/gtest.h>

#include <string>

#include "support/gateway.hpp"
#include "gateway/anthropic/api/messages/response.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"

namespace norvane::gateway::anthropic {
namespace {

namespace wire = protocol::anthropic;

// Parses a whole reply and flags a parse failure at the caller's test; on failure it hands back an
// empty Message so the test goes on and fails on its own checks instead of crashing.
wire::Message reply(std::string_view text) {
  auto m = wire::Message::parse(text);
  EXPECT_TRUE(m.ok()) << text;
  return m.ok() ? std::move(*m) : wire::Message{};
}

// Wraps `content` and `usage` in an otherwise fixed reply (id msg_1, model claude-x, stop_reason
// end_turn); `more` is spliced in right after usage, so it must start with a comma, as in
// `,"container":null`.
std::string reply_text(std::string_view content, std::string_view usage = R"({"input_tokens":1,"output_tokens":2})",
                       std::string_view more = "") {
  return std::string(R"({"id":"msg_1","type":"message","role":"assistant","content":)") + std::string(content) +
         R"(,"model":"claude-x","stop_reason":"end_turn","stop_sequence":null,"usage":)" + std::string(usage) +
         std::string(more) + "}";
}

// Names each FinishKind for readable expectations; the "?" after the switch is reached only by a
// value outside the listed enumerators.
const char* kind_name(FinishKind k) {
  switch (k) {
    case FinishKind::stop: return "stop";
    case FinishKind::length: return "length";
    case FinishKind::tool_calls: return "tool_calls";
    case FinishKind::content_filter: return "content_filter";
    case FinishKind::other: return "other";
  }
  return "?";
}

// The "anthropic" store as JSON when it is the only namespace, "" when nothing is kept, and
// "unexpected namespaces" for anything else, including a single namespace under another name.
std::string kept(const Extensions& e) {
  const auto* v = e.find("anthropic");
  return v && e.size() == 1 ? json::to_string(*v) : e.empty() ? "" : "unexpected namespaces";
}

// Usage in one line, with "-" for each absent count and "none" when the reply carries no usage at
// all, so a missing count and a zero read differently.
std::string usage_of(const GatewayResponse& r) {
  if (!r.usage) return "none";
  const auto& u = *r.usage;
  auto n = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
  return "in " + n(u.input_tokens) + " out " + n(u.output_tokens) + " total " + n(u.total_tokens) + " reasoning " +
         n(u.reasoning_tokens) + " read " + n(u.cache_read_tokens) + " write " + n(u.cache_write_tokens) + " kept " +
         kept(u.extensions);
}

// Each Anthropic block kind maps to its neutral block: a cache_control keeps only its ttl, a null
// one gives no cache, tool input becomes an argument string in its sent key order, string or
// absent tool_result content becomes one text block or an empty list, is_error appears only when
// true, thinking and redacted_thinking become text and encrypted reasoning, a file source becomes
// provider_file, and a text document source and server_tool_use pass through as sent.
TEST(ResponseFromAnthropic, BlocksBecomeNeutralBlocks) {
  auto r = response_from_anthropic(reply(reply_text(R"([
      {"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"1h","x":1}},
      {"type":"text","text":"","cache_control":null},
      {"type":"tool_use","id":"t1","name":"f","input":{"b":1,"a":[true]}},
      {"type":"tool_result","tool_use_id":"t1","content":"ok"},
      {"type":"tool_result","tool_use_id":"t2","is_error":true,"content":[{"type":"text","text":"bad"}]},
      {"type":"tool_result","tool_use_id":"t3"},
      {"type":"thinking","thinking":"hm","signature":"sig"},
      {"type":"redacted_thinking","data":"xx"},
      {"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ"}},
      {"type":"document","source":{"type":"file","file_id":"file_1"},"title":null},
      {"type":"document","source":{"type":"text","media_type":"text/plain","data":"plain"},"title":"T"},
      {"type":"server_tool_use","id":"s1"}])")));
  ASSERT_EQ(r.choices.size(), 1u);
  EXPECT_EQ(json::to_string(testing::dump_blocks(r.choices[0].message.content)),
            R"([{"type":"text","text":"hi","cache":{"ttl":"1h"}},{"type":"text","text":""},)"
            R"({"type":"tool_call","id":"t1","name":"f","arguments":"{\"b\":1,\"a\":[true]}"},)"
            R"({"type":"tool_result","call_id":"t1","content":[{"type":"text","text":"ok"}]},)"
            R"({"type":"tool_result","call_id":"t2","content":[{"type":"text","text":"bad"}],"is_error":true},)"
            R"({"type":"tool_result","call_id":"t3","content":[]},)"
            R"({"type":"reasoning","detail":{"kind":"text","text":"hm","signature":"sig"},"provenance":"anthropic"},)"
            R"({"type":"reasoning","detail":{"kind":"encrypted","data":"xx"},"provenance":"anthropic"},)"
            R"({"type":"image","source":{"kind":"base64","media_type":"image/png","data":"QQ"}},)"
            R"({"type":"document","source":{"kind":"provider_file","id":"file_1"}},)"
            R"({"type":"document","source":{"type":"text","media_type":"text/plain","data":"plain"},"title":"T"},)"
            R"({"type":"server_tool_use","id":"s1"}])");
  // The whole content list is kept as sent, for an Anthropic request that sends the turn back.
  const std::string message_kept = kept(r.choices[0].message.extensions);
  // The kept copy still holds the first block's undeclared "x":1 and its "ephemeral" type, which
  // the neutral cache block drops.
  EXPECT_TRUE(message_kept.starts_with(R"({"content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral","ttl":"1h","x":1}},)"))
      << message_kept;
  EXPECT_EQ(r.choices[0].message.role, Role::assistant);
  // Nothing is kept on the choice itself; the original content lives only on the message.
  EXPECT_TRUE(r.choices[0].extensions.empty());
}

// One reply each for finish reason, role and what is kept on the message and at the top.
TEST(ResponseFromAnthropic, ReplyFields) {
  struct Case {
    const char* what;
    std::string reply;
    std::string finish;  // "text/kind"
    std::string role_and_kept;
    std::string top_kept;
  };
  // The top store keeps "type", the stop_sequence and any undeclared member such as container,
  // while the message store keeps the content plus a role only when it is not assistant or user; a
  // non-assistant role like "model" reads as user.
  const Case cases[] = {
      {"end_turn is kind stop; undeclared members kept at the top",
       reply_text("[]", R"({"input_tokens":1,"output_tokens":2})", R"(,"container":null)"), "end_turn/stop",
       R"(assistant {"content":[]})", R"({"type":"message","stop_sequence":null,"container":null})"},
      {"no stop reason: empty text of kind other; a role of its own is kept, the turn is user",
       R"({"id":"m","type":"message","role":"model","content":[],"model":"x","stop_reason":null,"stop_sequence":"##",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})",
       "/other", R"(user {"role":"model","content":[]})", R"({"type":"message","stop_sequence":"##"})"},
      {"a user role is no role of its own",
       R"({"id":"m","type":"message","role":"user","content":[],"model":"x","stop_reason":"pause_turn",)"
       R"("usage":{"input_tokens":0,"output_tokens":0}})",
       "pause_turn/other", R"(user {"content":[]})", R"({"type":"message","stop_sequence":null})"},
  };
  for (const Case& c : cases) {
    auto r = response_from_anthropic(reply(c.reply));
    ASSERT_EQ(r.choices.size(), 1u) << c.what;
    const auto& choice = r.choices[0];
    EXPECT_EQ(choice.finish_reason.text + "/" + kind_name(choice.finish_reason.kind), c.finish) << c.what;
    EXPECT_EQ(std::string(role_text(choice.message.role)) + " " + kept(choice.message.extensions), c.role_and_kept)
        << c.what;
    EXPECT_EQ(kept(r.extensions), c.top_kept) << c.what;
    // The reply carries no creation time, so none is made up.
    EXPECT_FALSE(r.created) << c.what;
  }
}

// Matching is exact: "End_turn" differs in case and falls to other, as do an empty and an absent
// reason.
TEST(ResponseFromAnthropic, StopReasonKinds) {
  const std::pair<std::optional<std::string>, FinishKind> cases[] = {
      {"end_turn", FinishKind::stop},           {"stop_sequence", FinishKind::stop},
      {"max_tokens", FinishKind::length},       {"model_context_window_exceeded", FinishKind::length},
      {"tool_use", FinishKind::tool_calls},     {"refusal", FinishKind::content_filter},
      {"End_turn", FinishKind::other},          {"", FinishKind::other},
      {std::nullopt, FinishKind::other},
  };
  for (const auto& [reason, kind] : cases) EXPECT_EQ(stop_reason_kind(reason), kind) << reason.value_or("(none)");
}

// The neutral input count is input_tokens plus the cache reads and writes, and the total is input
// plus output; for example 10 + 90 read gives in 100, total 105, and 1 + 4 written gives in 5,
// total 10. Raw input_tokens is kept when it differs from that sum, thinking_tokens becomes
// reasoning and is removed from the kept output_tokens_details, a null count is kept as sent, and
// the last case sums past 32 bits: 2 × 4294967295 = 8589934590, plus 4294967295 out = 12884901885.
TEST(ResponseFromAnthropic, Usage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"input_tokens":10,"cache_read_input_tokens":90,"output_tokens":5})",
       R"(in 100 out 5 total 105 reasoning - read 90 write - kept {"input_tokens":10})"},
      {R"({"input_tokens":10,"output_tokens":5})", "in 10 out 5 total 15 reasoning - read - write - kept "},
      {R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":null,"cache_read_input_tokens":0,"service_tier":"std"})",
       R"(in 10 out 5 total 15 reasoning - read 0 write - kept {"cache_creation_input_tokens":null,"service_tier":"std"})"},
      {R"({"input_tokens":1,"output_tokens":5,"cache_creation_input_tokens":4,"output_tokens_details":{"thinking_tokens":7}})",
       R"(in 5 out 5 total 10 reasoning 7 read - write 4 kept {"output_tokens_details":{},"input_tokens":1})"},
      {R"({"input_tokens":1,"output_tokens":5,"output_tokens_details":{"thinking_tokens":7,"a":1,"b":2}})",
       R"(in 1 out 5 total 6 reasoning 7 read - write - kept {"output_tokens_details":{"b":2,"a":1}})"},
      {R"({"input_tokens":1,"output_tokens":5,"output_tokens_details":{"thinking_tokens":null}})",
       R"(in 1 out 5 total 6 reasoning - read - write - kept {"output_tokens_details":{"thinking_tokens":null}})"},
      {R"({"input_tokens":1,"output_tokens":5,"output_tokens_details":null})",
       R"(in 1 out 5 total 6 reasoning - read - write - kept {"output_tokens_details":null})"},
      {R"({"input_tokens":4294967295,"output_tokens":4294967295,"cache_read_input_tokens":4294967295})",
       R"(in 8589934590 out 4294967295 total 12884901885 reasoning - read 4294967295 write - kept {"input_tokens":4294967295})"},
  };
  // Every case uses an empty content list, so only the usage varies.
  for (const auto& [usage, expected] : cases) EXPECT_EQ(usage_of(response_from_anthropic(reply(reply_text("[]", usage)))), expected) << usage;
}

// What the caller finally sees: chat-completions finish reasons and counts, nothing of the "anthropic" store.
TEST(ResponseFromAnthropic, ReachesTheCallerAsChatCompletions) {
  // One reply with thinking, text and a tool call, cache reads and an undeclared container, sent
  // on through the chat-completions writer.
  auto neutral = response_from_anthropic(reply(reply_text(
      R"([{"type":"thinking","thinking":"plan","signature":"s"},{"type":"text","text":"Hi"},)"
      R"({"type":"tool_use","id":"t1","name":"f","input":{"q":1}}])",
      R"({"input_tokens":3,"cache_read_input_tokens":2,"output_tokens":4})", R"(,"container":{"id":"c"})")));
  auto caller = openai_compat::response_to_wire(std::move(neutral), "anthropic");
  std::string text;
  protocol::openai_compat::CreateChatCompletionResponse::write_json(caller, text);
  // prompt_tokens 5 is 3 + 2 read and total 9 is 5 + 4; the finish is "stop" because the reply's
  // reason is end_turn even with a tool call present; thinking becomes reasoning_content, and
  // container and the rest of the "anthropic" store never reach the caller.
  EXPECT_EQ(text,
            R"({"id":"msg_1","choices":[{"finish_reason":"stop","index":0,"message":{"content":"Hi","refusal":null,)"
            R"("role":"assistant","tool_calls":[{"id":"t1","type":"function","function":{"arguments":"{\"q\":1}","name":"f"}}],)"
            R"("reasoning_content":"plan"}}],"created":0,"model":"claude-x","object":"chat.completion",)"
            R"("usage":{"completion_tokens":4,"prompt_tokens":5,"total_tokens":9,"prompt_tokens_details":{"cached_tokens":2}}})");
}

}  // namespace
}  // namespace norvane::gateway::anthropic
