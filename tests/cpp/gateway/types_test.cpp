/*
 * Tests the gateway's neutral types and helpers. It checks the JSON form of each GatewayBlock
 * kind, and role and finish-reason parsing with their fallbacks. It covers Extensions: a set of
 * named JSON namespaces kept sorted by name, with replace-in-place on put and openai_compat
 * restore/stash helpers. It also covers helpers for kept JSON objects: key removal, optional
 * floats and 32-bit integer reading. object_of and text_of turn JSON text into objects and back so
 * each case compares one string.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gateway/types/block.hpp"
#include "gateway/types/extensions.hpp"
#include "gateway/types/finish_reason.hpp"
#include "gateway/types/role.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace norvane::gateway {
namespace {

// Assumes the text is a JSON object. A parse failure is recorded and an empty object returned.
json::Object object_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v->as_object()) : json::Object{};
}

std::string text_of(const json::Object& o) { return json::to_string(json::Value(o)); }

// Builds an image block with fixed base64 data "QUJD"; only the media type and cache hint vary.
GatewayBlock base64_image(std::string media_type, std::optional<CacheHint> cache) {
  return {GatewayBlock::Image{{MediaSource::Base64{std::move(media_type), "QUJD"}}, std::nullopt, std::move(cache)}};
}

// Absent optional fields are omitted, while an empty cache hint is written as {}. A false is_error
// is left out, and Foreign values are written as their raw JSON with no type key.
TEST(GatewayBlockJson, EachKindHasItsKeysInOrder) {
  struct Case {
    const char* what;
    GatewayBlock block;
    const char* json;
  };
  std::vector<GatewayBlock> nested;
  nested.push_back({GatewayBlock::Text{"b", std::nullopt}});
  const std::vector<Case> cases = {
      {"empty text keeps its text", {GatewayBlock::Text{"", std::nullopt}}, R"({"type":"text","text":""})"},
      {"text with ttl", {GatewayBlock::Text{"a", CacheHint{"5m"}}}, R"({"type":"text","text":"a","cache":{"ttl":"5m"}})"},
      {"image url, no detail or cache",
       {GatewayBlock::Image{{MediaSource::Url{"https://x/y.png"}}, std::nullopt, std::nullopt}},
       R"({"type":"image","source":{"kind":"url","url":"https://x/y.png"}})"},
      {"image with hint without ttl, empty media type", base64_image("", CacheHint{}),
       R"({"type":"image","source":{"kind":"base64","media_type":"","data":"QUJD"},"cache":{}})"},
      {"image detail before cache",
       {GatewayBlock::Image{{MediaSource::ProviderFile{"f1"}}, "low", CacheHint{}}},
       R"({"type":"image","source":{"kind":"provider_file","id":"f1"},"detail":"low","cache":{}})"},
      {"audio", {GatewayBlock::Audio{{MediaSource::Base64{"audio/wav", "AA"}}, "wav"}},
       R"({"type":"audio","source":{"kind":"base64","media_type":"audio/wav","data":"AA"},"format":"wav"})"},
      {"document", {GatewayBlock::Document{{MediaSource::Url{"u"}}, "t", CacheHint{"1h"}}},
       R"({"type":"document","source":{"kind":"url","url":"u"},"title":"t","cache":{"ttl":"1h"}})"},
      {"tool call arguments stay text", {GatewayBlock::ToolCall{"c1", "f", R"({"a":1})"}},
       R"({"type":"tool_call","id":"c1","name":"f","arguments":"{\"a\":1}"})"},
      {"tool result without error or content", {GatewayBlock::ToolResult{"c1", {}, false}},
       R"({"type":"tool_result","call_id":"c1","content":[]})"},
      {"failed tool result nests its blocks", {GatewayBlock::ToolResult{"c2", nested, true}},
       R"({"type":"tool_result","call_id":"c2","content":[{"type":"text","text":"b"}],"is_error":true})"},
      {"reasoning text with signature",
       {GatewayBlock::Reasoning{{ReasoningDetail::Text{"t", "sig"}}, "anthropic", "r1"}},
       R"({"type":"reasoning","detail":{"kind":"text","text":"t","signature":"sig"},"provenance":"anthropic","id":"r1"})"},
      {"reasoning summary", {GatewayBlock::Reasoning{{ReasoningDetail::Summary{"s"}}, std::nullopt, std::nullopt}},
       R"({"type":"reasoning","detail":{"kind":"summary","summary":"s"}})"},
      {"reasoning encrypted", {GatewayBlock::Reasoning{{ReasoningDetail::Encrypted{"x"}}, "openai_compat", std::nullopt}},
       R"({"type":"reasoning","detail":{"kind":"encrypted","data":"x"},"provenance":"openai_compat"})"},
      {"foreign string is written bare", {GatewayBlock::Foreign{json::Value("raw")}}, R"("raw")"},
      {"foreign array is written bare", {GatewayBlock::Foreign{*json::parse(R"([1,{"k":null}])")}}, R"([1,{"k":null}])"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::to_string(c.block.to_json()), c.json) << c.what;
}

// Only the exact lowercase names map straight through. "developer" becomes system, and anything
// else, including "Assistant" and "", becomes user. Those fallbacks carry the original text in
// kept.
TEST(ParseRole, ExactNamesOnly) {
  struct Case {
    std::string text;
    Role role;
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"system", Role::system, std::nullopt},     {"user", Role::user, std::nullopt},
      {"assistant", Role::assistant, std::nullopt}, {"tool", Role::tool, std::nullopt},
      {"developer", Role::system, "developer"},   {"Assistant", Role::user, "Assistant"},
      {"", Role::user, ""},                       {"function", Role::user, "function"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_role(c.text);
    EXPECT_EQ(parsed.role, c.role) << c.text;
    EXPECT_EQ(parsed.kept, c.kept) << c.text;
  }
}

// With a known kind, finish_reason_text writes the canonical name, so "end_turn" becomes "stop".
// With other, the original text is written unchanged. finish_reason_kind accepts only exact
// canonical names, so "Stop" is other.
TEST(FinishReasonRules, KindAndText) {
  struct Case {
    std::string text;
    FinishKind kind;
    std::string written;
  };
  const std::vector<Case> cases = {
      {"stop", FinishKind::stop, "stop"},
      {"end_turn", FinishKind::stop, "stop"},
      {"STOP", FinishKind::other, "STOP"},
      {"", FinishKind::other, ""},
      {"max_tokens", FinishKind::length, "length"},
      {"length", FinishKind::other, "length"},
      {"tool_use", FinishKind::tool_calls, "tool_calls"},
      {"refusal", FinishKind::content_filter, "content_filter"},
      {"content_filter", FinishKind::content_filter, "content_filter"},
  };
  for (const auto& c : cases) EXPECT_EQ(finish_reason_text(c.text, c.kind), c.written) << c.text;

  EXPECT_EQ(finish_reason_kind("stop"), FinishKind::stop);
  EXPECT_EQ(finish_reason_kind("length"), FinishKind::length);
  EXPECT_EQ(finish_reason_kind("tool_calls"), FinishKind::tool_calls);
  EXPECT_EQ(finish_reason_kind("content_filter"), FinishKind::content_filter);
  EXPECT_EQ(finish_reason_kind("Stop"), FinishKind::other);
  EXPECT_EQ(finish_reason_kind(""), FinishKind::other);
}

// Each text is parsed and dereferenced, so it must be valid JSON.
Extensions make(std::initializer_list<std::pair<const char*, const char*>> namespaces) {
  Extensions ext;
  for (auto [name, text] : namespaces) ext.put(name, *json::parse(text));
  return ext;
}

// Restoring starts from the openai_compat namespace, then merges the provider's namespace over it.
// Existing keys are overwritten in place, new ones are appended, and non-object namespaces are
// skipped. The anthropic namespace is not merged, even when anthropic is the provider.
TEST(Extensions, RestoreOwnNamespaceThenProvider) {
  struct Case {
    const char* what;
    Extensions ext;
    std::string provider;
    const char* restored;
  };
  const std::vector<Case> cases = {
      {"empty", {}, "openrouter", "{}"},
      {"anthropic provider restores only openai_compat",
       make({{"anthropic", R"({"x":1})"}, {"openai_compat", R"({"a":1})"}}), "anthropic", R"({"a":1})"},
      {"other protocol's namespace is never restored", make({{"anthropic", R"({"x":1})"}}), "groq", "{}"},
      {"provider overrides in place, new keys appended",
       make({{"openai_compat", R"({"a":1,"b":2})"}, {"groq", R"({"b":3,"c":4})"}}), "groq",
       R"({"a":1,"b":3,"c":4})"},
      {"provider namespace alone", make({{"groq", R"({"c":4})"}}), "groq", R"({"c":4})"},
      {"non-object namespaces ignored", make({{"openai_compat", "[1]"}, {"groq", R"("s")"}}), "groq", "{}"},
      {"provider key openai_compat", make({{"openai_compat", R"({"a":1})"}}), "openai_compat", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(restore_openai_compat_extensions(c.ext, c.provider)), c.restored) << c.what;
    // A copy is moved in so the rvalue overload is checked against the same expected text.
    Extensions moved = c.ext;
    EXPECT_EQ(text_of(restore_openai_compat_extensions(std::move(moved), c.provider)), c.restored) << c.what;
  }
}

TEST(Extensions, StashAndSortedNamespaces) {
  // Stashing an empty object yields an empty set rather than an empty openai_compat namespace.
  EXPECT_TRUE(stash_openai_compat_extensions({}).empty());
  auto ext = stash_openai_compat_extensions(object_of(R"({"k":true})"));
  ASSERT_EQ(ext.size(), 1u);
  ASSERT_NE(ext.find("openai_compat"), nullptr);
  EXPECT_EQ(json::to_string(*ext.find("openai_compat")), R"({"k":true})");

  // Putting an existing name replaces its value (3 here), and iteration stays sorted by name.
  ext.put("zeta", json::Value(1));
  ext.put("anthropic", json::Value(2));
  ext.put("openai_compat", json::Value(3));
  std::vector<std::string> names;
  for (const auto& e : ext) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"anthropic", "openai_compat", "zeta"}));
  EXPECT_EQ(*ext.find("openai_compat"), json::Value(3));
  EXPECT_EQ(ext.find("groq"), nullptr);
}

// Every insertion order gives the same sorted set, a repeated name replaces its value where it stands, and a
// moved-from set is empty.
TEST(Extensions, EveryInsertionOrderSortsAndReplaces) {
  // Starting sorted lets next_permutation visit all six orders of the three names.
  std::vector<std::string> order = {"anthropic", "groq", "openai_compat"};
  const Extensions expected = make({{"anthropic", "1"}, {"groq", "1"}, {"openai_compat", "1"}});
  do {
    Extensions ext;
    std::vector<std::string> seen;
    for (const auto& name : order) {
      ext.put(name, json::Value(0));
      ext.put(name, json::Value(1));  // replaced where it stands, inline or not
      seen.push_back(name);
      // Sorting the names put so far gives the order the set must iterate in after each insertion.
      std::sort(seen.begin(), seen.end());
      std::vector<std::string> names;
      for (const auto& e : ext) names.push_back(e.name);
      EXPECT_EQ(names, seen);
      for (const auto& n : seen) EXPECT_EQ(ext.find(n) ? *ext.find(n) : json::Value(), json::Value(1)) << n;
    }
    EXPECT_EQ(ext, expected);
    Extensions moved = std::move(ext);
    EXPECT_EQ(moved, expected);
    EXPECT_TRUE(ext.empty());  // NOLINT(bugprone-use-after-move): a moved-from set is empty
    EXPECT_EQ(ext.begin(), ext.end());
  } while (std::next_permutation(order.begin(), order.end()));
  // Equality covers values and the set of names, not just names.
  EXPECT_NE(make({{"groq", "1"}}), make({{"groq", "2"}}));
  EXPECT_NE(make({{"groq", "1"}}), make({{"groq", "1"}, {"x", "1"}}));
}

// Removal moves the last entry into the removed key's slot: taking "b" from a,b,c,d leaves a,d,c.
// A second take finds nothing and leaves the object unchanged.
TEST(KeptObjects, TakeSwapsLastIntoPlace) {
  auto o = object_of(R"({"a":1,"b":2,"c":3,"d":4})");
  auto taken = take_key(o, "b");
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, json::Value(2));
  EXPECT_EQ(text_of(o), R"({"a":1,"d":4,"c":3})");
  EXPECT_FALSE(take_key(o, "b"));
  EXPECT_EQ(text_of(o), R"({"a":1,"d":4,"c":3})");
}

// An absent value adds no key, and an explicit null writes null. A non-finite number such as
// infinity is also written as null.
TEST(KeptObjects, OptionalFloatAndIntegers) {
  json::Object o;
  insert_optional_float(o, "absent", {});
  insert_optional_float(o, "null", json::Tristate<double>::null());
  insert_optional_float(o, "num", json::Tristate<double>(0.5));
  insert_optional_float(o, "inf", json::Tristate<double>(1.0 / 0.0));
  EXPECT_EQ(text_of(o), R"({"null":null,"num":0.5,"inf":null})");

  // u32_of accepts only non-negative integer literals that fit in 32 bits. index_or falls back to
  // 9 for anything not an integer, but wraps oversized integers: 4294967296 gives 0.
  struct Case {
    const char* text;
    std::optional<std::uint32_t> u32;
    std::uint32_t index;
  };
  const std::vector<Case> cases = {
      {"7", 7, 7},          {"4294967295", 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, 0},  // an index keeps its low 32 bits
      {"-1", std::nullopt, 9},          {"1.5", std::nullopt, 9},
      {"1e2", std::nullopt, 9},         {"\"2\"", std::nullopt, 9},
      {"null", std::nullopt, 9},
  };
  for (const auto& c : cases) {
    auto v = *json::parse(c.text);
    EXPECT_EQ(u32_of(v), c.u32) << c.text;
    EXPECT_EQ(index_or(v, 9), c.index) << c.text;
  }
  // An absent value gives the fallback as well.
  EXPECT_EQ(index_or(std::nullopt, 9), 9u);
}

}  // namespace
}  // namespace norvane::gateway
