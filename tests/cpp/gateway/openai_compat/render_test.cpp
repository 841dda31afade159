/*
 * Tests rendering of the neutral GatewayRequest into a chat-completions request body with
 * render_openai_compat_request, and the protocol adapter's rendering of caller requests. Small
 * builders make neutral blocks, messages and tools. `rendered` writes the result or "refused:
 * <error>" and checks that the rvalue overload gives the same text. `run` gives each case a fresh
 * request with model "up". The cases cover which refusal wins, how kept "openai_compat" values
 * override or fall back to neutral fields, provider-named extensions, and that the caller's record
 * written straight matches the neutral path byte for byte.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "gateway/types/refusals.hpp"

namespace norvane::gateway::openai_compat {
namespace {

namespace wire = protocol::openai_compat;
using testing::parse_value;

// A cache hint on any block, however deeply nested, makes rendering refuse with kRefuseCacheHints.
GatewayBlock text(std::string t, std::optional<CacheHint> cache = std::nullopt) {
  return {GatewayBlock::Text{std::move(t), std::move(cache)}};
}
// A tool-result block; its content may hold further results, and is_error marks a failed result.
GatewayBlock result(std::string id, std::vector<GatewayBlock> content, bool is_error = false) {
  return {GatewayBlock::ToolResult{std::move(id), std::move(content), is_error}};
}
// A tool call whose name is always "f" and whose arguments are always {"a":1}.
GatewayBlock call(std::string id) { return {GatewayBlock::ToolCall{std::move(id), "f", R"({"a":1})"}}; }
// A non-null `kept` is parsed and stored as the message's "openai_compat" extension.
GatewayMessage message(Role role, std::vector<GatewayBlock> blocks, const char* kept = nullptr) {
  GatewayMessage m{role, std::move(blocks), {}};
  if (kept) m.extensions.put("openai_compat", parse_value(kept));
  return m;
}
// A tool named "f" with the given schema; a "null" schema gives a tool without one, which
// rendering refuses.
GatewayTool tool(const char* schema) { return {"f", std::nullopt, parse_value(schema), std::nullopt, std::nullopt, {}}; }

// A refusal returns early, so the rvalue overload is compared only when the lvalue render
// succeeds.
std::string rendered(const GatewayRequest& r, std::string_view provider = "groq") {
  auto out = render_openai_compat_request(r, provider);
  if (!out.ok()) return "refused: " + out.error().fmt();
  std::string text;
  wire::CreateChatCompletionRequest::write_json(*out, text);
  // The rvalue form must give the same request.
  GatewayRequest copy = r;
  auto moved = render_openai_compat_request(std::move(copy), provider);
  std::string moved_text;
  if (moved.ok()) wire::CreateChatCompletionRequest::write_json(*moved, moved_text);
  EXPECT_EQ(text, moved_text);
  return text;
}

// setup edits the fresh request; expected is either the body text or the "refused: ..." text.
struct Case {
  const char* what;
  std::function<void(GatewayRequest&)> setup;
  std::string expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    GatewayRequest r;
    r.model = "up";
    c.setup(r);
    EXPECT_EQ(rendered(r), c.expected) << c.what;
  }
}

// Each case has one or more refusable features and names the refusal that must be reported. A
// cache hint wins over a failed tool result even when the failed result comes in an earlier
// message. The reasoning cases show a budget, or exclude set to false, refused before a missing
// effort. A kept tools list that parses replaces the neutral tools and so avoids their refusal.
TEST(RenderOpenAiCompat, RefusalsInOrder) {
  // A refusal's error text is "not implemented: " followed by the reason constant.
  auto refused = [](std::string_view reason) { return "refused: not implemented: " + std::string(reason); };
  run({
      {"a nested cache hint in the last message wins over a failed result in the first",
       [](GatewayRequest& r) {
         r.messages.push_back(message(Role::tool, {result("c0", {}, true)}));
         r.messages.push_back(message(Role::tool, {result("c1", {result("c2", {text("x", CacheHint{})})})}));
       },
       refused(kRefuseCacheHints)},
      {"request cache hint", [](GatewayRequest& r) { r.cache = CacheHint{"5m"}; }, refused(kRefuseCacheHints)},
      {"tool cache hint",
       [](GatewayRequest& r) {
         r.tools.push_back(tool("{}"));
         r.tools[0].cache = CacheHint{};
       },
       refused(kRefuseCacheHints)},
      {"failed result nested in a result",
       [](GatewayRequest& r) { r.messages.push_back(message(Role::tool, {result("c1", {result("c2", {}, true)})})); },
       refused(kRefuseFailedToolResult)},
      {"budget before effortless", [](GatewayRequest& r) { r.reasoning = ReasoningConfig{{}, 100u, false, {}}; },
       refused(kRefuseReasoningBudget)},
      {"exclude false counts", [](GatewayRequest& r) { r.reasoning = ReasoningConfig{"low", {}, {}, false}; },
       refused(kRefuseReasoningBudget)},
      {"enabled false without an effort",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{{}, {}, false, {}}; },
       refused(kRefuseReasoningWithoutEffort)},
      {"a neutral tool without a schema", [](GatewayRequest& r) { r.tools.push_back(tool("null")); },
       refused(kRefuseToolWithoutSchema)},
      {"a broken kept tools list falls back to the neutral tools, which refuse",
       [](GatewayRequest& r) {
         // The kept list's second item has no type, so the whole kept list is unusable. The
         // neutral tool without a schema is rendered instead and refuses.
         r.tools.push_back(tool("null"));
         r.extensions.put("openai_compat",
                          parse_value(R"({"tools":[{"type":"function","function":{"name":"f"}},{"function":{"name":"g"}}]})"));
       },
       refused(kRefuseToolWithoutSchema)},
      {"a readable kept tools list is sent as kept, no refusal",
       [](GatewayRequest& r) {
         r.tools.push_back(tool("null"));
         r.extensions.put("openai_compat", parse_value(R"({"tools":[{"type":"function","function":{"name":"f"}}]})"));
       },
       R"({"model":"up","messages":[],"tools":[{"type":"function","function":{"name":"f"}}]})"},
      {"an empty reasoning record passes and renders nothing",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{}; }, R"({"model":"up","messages":[]})"},
      {"an effort alone renders reasoning_effort",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{"medium", {}, {}, {}}; },
       R"({"model":"up","messages":[],"reasoning_effort":"medium"})"},
  });
}

// An assistant turn with only tool calls has no content key. One text block becomes a plain
// string, and mixed blocks become a parts list. A tool result gives the tool message's content and
// tool_call_id, and text beside it is lost. Two results give two tool messages, with kept keys
// only on the first. Kept role, content and null content win, while kept values of the wrong type,
// or a tool_calls list with a bad item, fall back to the neutral blocks.
TEST(RenderOpenAiCompat, Messages) {
  run({
      {"tool calls only: no content key at all",
       [](GatewayRequest& r) { r.messages.push_back(message(Role::assistant, {call("c1")})); },
       R"({"model":"up","messages":[{"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f"}}]}]})"},
      {"one text is a plain string; text and image a list",
       [](GatewayRequest& r) {
         r.messages.push_back(message(Role::user, {text("a")}));
         r.messages.push_back(message(
             Role::user, {text("b"), {GatewayBlock::Image{{MediaSource::Base64{"image/png", "QQ"}}, "low", {}}}}));
       },
       R"({"model":"up","messages":[{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"b"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QQ","detail":"low"}}]}]})"},
      {"a tool result narrows the content; the text beside it is lost",
       [](GatewayRequest& r) { r.messages.push_back(message(Role::tool, {text("a"), result("c1", {text("b")})})); },
       R"({"model":"up","messages":[{"role":"tool","content":"b","tool_call_id":"c1"}]})"},
      {"two results split; only the first keeps the other kept keys, the kept content is dropped",
       [](GatewayRequest& r) {
         r.messages.push_back(message(Role::tool, {result("c1", {text("x")}), result("c2", {})},
                                      R"({"name":"n","content":"kept","tool_call_id":"k"})"));
       },
       R"({"model":"up","messages":[{"role":"tool","content":"x","tool_call_id":"c1","name":"n"},{"role":"tool","tool_call_id":"c2"}]})"},
      {"kept role and content win; a kept non-string tool_call_id is dropped",
       [](GatewayRequest& r) {
         r.messages.push_back(message(Role::system, {text("neutral")},
                                      R"({"role":"developer","content":[{"type":"text","text":"k"}],"tool_call_id":5})"));
       },
       R"({"model":"up","messages":[{"role":"developer","content":[{"type":"text","text":"k"}]}]})"},
      {"a kept null content is written as null; a kept tool_calls list with a bad item falls back",
       [](GatewayRequest& r) {
         r.messages.push_back(message(Role::assistant, {call("c9")}, R"({"content":null,"tool_calls":[{"id":"x"}]})"));
       },
       R"({"model":"up","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c9","type":"function","function":{"arguments":"{\"a\":1}","name":"f"}}]}]})"},
      {"content kept as the caller wrote it keeps a custom-call-shaped part there, and adds no tool call",
       [](GatewayRequest& r) {
         r.messages.push_back(message(
             Role::user, {{GatewayBlock::Foreign{parse_value(R"({"id":"c2","type":"custom","custom":{"name":"g","input":"x"}})")}}},
             R"({"content":[{"id":"c2","type":"custom","custom":{"name":"g","input":"x"}}]})"));
       },
       R"({"model":"up","messages":[{"role":"user","content":[{"id":"c2","type":"custom","custom":{"name":"g","input":"x"}}]}]})"},
      {"a foreign custom call goes out in tool_calls only, never as a content part",
       [](GatewayRequest& r) {
         r.messages.push_back(message(
             Role::assistant,
             {text("t"), call("c1"),
              {GatewayBlock::Foreign{parse_value(R"({"id":"c2","type":"custom","custom":{"name":"g","input":"x"}})")}}}));
       },
       R"({"model":"up","messages":[{"role":"assistant","content":"t","tool_calls":[{"id":"c1","type":"function","function":{"arguments":"{\"a\":1}","name":"f"}},{"id":"c2","type":"custom","custom":{"input":"x","name":"g"}}]}]})"},
      {"media blocks as parts",
       [](GatewayRequest& r) {
         // A bare "wav" media type and "audio/wav" both give format "wav", and an explicit format
         // wins. URL audio and documents are written as "audio" or "document" parts with a source.
         // A base64 PDF becomes a file with file_data and filename. Provider files become file_id,
         // or the image URL for an image. The reasoning block is not written, and the foreign
         // block passes through as is.
         r.messages.push_back(message(
             Role::user,
             {
                 {GatewayBlock::Audio{{MediaSource::Base64{"audio/wav", "A"}}, std::nullopt}},
                 {GatewayBlock::Audio{{MediaSource::Base64{"wav", "B"}}, std::nullopt}},
                 {GatewayBlock::Audio{{MediaSource::Base64{"audio/wav", "C"}}, "mp3"}},
                 {GatewayBlock::Audio{{MediaSource::Url{"u"}}, std::nullopt}},
                 {GatewayBlock::Document{{MediaSource::Base64{"application/pdf", "D"}}, "t.pdf", std::nullopt}},
                 {GatewayBlock::Document{{MediaSource::ProviderFile{"file-1"}}, std::nullopt, std::nullopt}},
                 {GatewayBlock::Document{{MediaSource::Url{"https://d"}}, std::nullopt, std::nullopt}},
                 {GatewayBlock::Image{{MediaSource::ProviderFile{"file-2"}}, std::nullopt, std::nullopt}},
                 {GatewayBlock::Reasoning{{ReasoningDetail::Text{"think", std::nullopt}}, std::nullopt, std::nullopt}},
                 {GatewayBlock::Foreign{parse_value(R"({"type":"video_url"})")}},
             }));
       },
       R"({"model":"up","messages":[{"role":"user","content":[)"
       R"({"type":"input_audio","input_audio":{"data":"A","format":"wav"}},)"
       R"({"type":"input_audio","input_audio":{"data":"B","format":"wav"}},)"
       R"({"type":"input_audio","input_audio":{"data":"C","format":"mp3"}},)"
       R"({"type":"audio","source":{"kind":"url","url":"u"}},)"
       R"({"type":"file","file":{"file_data":"D","filename":"t.pdf"}},)"
       R"({"type":"file","file":{"file_id":"file-1"}},)"
       R"({"type":"document","source":{"kind":"url","url":"https://d"}},)"
       R"({"type":"image_url","image_url":{"url":"file-2"}},)"
       R"({"type":"video_url"}]}]})"},
  });
}

// A kept value wins when it reads as its field's type, null included. Otherwise the neutral value
// is used, as with a string temperature or max_tokens 4294967296, which the case calls out of
// range. A kept top_p of 1 is written as 1.0. A kept stop list holding a number falls back to the
// empty neutral list, which writes no stop. stream_options is written from include_usage even
// without stream.
TEST(RenderOpenAiCompat, RequestFields) {
  auto kept = [](const char* json) {
    return [json](GatewayRequest& r) { r.extensions.put("openai_compat", parse_value(json)); };
  };
  run({
      {"kept null temperature wins over the neutral value",
       [&](GatewayRequest& r) {
         r.sampling.temperature = 0.2;
         kept(R"({"temperature":null})")(r);
       },
       R"({"model":"up","messages":[],"temperature":null})"},
      {"a kept string temperature is dropped for the neutral value",
       [&](GatewayRequest& r) {
         r.sampling.temperature = 0.2;
         kept(R"({"temperature":"hot","top_p":1})")(r);
       },
       R"({"model":"up","messages":[],"temperature":0.2,"top_p":1.0})"},
      {"kept max_tokens out of range falls back",
       [&](GatewayRequest& r) {
         r.sampling.max_tokens = 7;
         kept(R"({"max_tokens":4294967296})")(r);
       },
       R"({"model":"up","messages":[],"max_tokens":7})"},
      {"a kept max_completion_tokens suppresses the neutral max_tokens and goes out undeclared",
       [&](GatewayRequest& r) {
         r.sampling.max_tokens = 7;
         // Even the kept, out-of-range max_tokens -1 is absent from the result; only the kept
         // max_completion_tokens is written.
         kept(R"({"max_completion_tokens":9,"max_tokens":-1})")(r);
       },
       R"({"model":"up","messages":[],"max_completion_tokens":9})"},
      {"kept nulls are written as null",
       kept(R"({"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"tool_choice":null,"reasoning_effort":null})"),
       R"({"model":"up","messages":[],"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"tool_choice":null,"reasoning_effort":null})"},
      {"kept null tools and response_format are dropped for the neutral fields",
       [&](GatewayRequest& r) {
         r.tools.push_back(tool(R"({"type":"object"})"));
         r.tools[0].description = "d";
         r.tools[0].strict = false;
         r.response_format = GatewayResponseFormat{GatewayResponseFormat::JsonSchema{"n", json::Value(), true}};
         kept(R"({"tools":null,"response_format":null})")(r);
       },
       R"({"model":"up","messages":[],"tools":[{"type":"function","function":{"name":"f","description":"d","parameters":{"type":"object"},"strict":false}}],"response_format":{"type":"json_schema","json_schema":{"name":"n","schema":null,"strict":true}}})"},
      {"a neutral stop list stays a list", [](GatewayRequest& r) { r.sampling.stop = {"x"}; },
       R"({"model":"up","messages":[],"stop":["x"]})"},
      {"a kept stop string stays a string", kept(R"({"stop":"x"})"), R"({"model":"up","messages":[],"stop":"x"})"},
      {"a kept empty stop list stays", kept(R"({"stop":[]})"), R"({"model":"up","messages":[],"stop":[]})"},
      {"a kept stop list with a number falls back to the (empty) neutral list", kept(R"({"stop":["a",1]})"),
       R"({"model":"up","messages":[]})"},
      {"include_usage without stream",
       [](GatewayRequest& r) { r.include_usage = true; },
       R"({"model":"up","messages":[],"stream_options":{"include_usage":true}})"},
      {"stream true; kept stream_options with its own keys win over include_usage",
       [&](GatewayRequest& r) {
         r.stream = true;
         r.include_usage = false;
         kept(R"({"stream_options":{"include_usage":true,"x":1}})")(r);
       },
       R"({"model":"up","messages":[],"stream":true,"stream_options":{"include_usage":true,"x":1}})"},
      {"neutral tool choice modes and a named function",
       [](GatewayRequest& r) { r.tool_choice = GatewayToolChoice{GatewayToolChoice::Function{"f"}}; },
       R"({"model":"up","messages":[],"tool_choice":{"type":"function","function":{"name":"f"}}})"},
      {"a kept raw tool choice is used as written",
       [&](GatewayRequest& r) {
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::Auto{}};
         kept(R"({"tool_choice":{"type":"allowed_tools"}})")(r);
       },
       R"({"model":"up","messages":[],"tool_choice":{"type":"allowed_tools"}})"},
      {"neutral simple format", [](GatewayRequest& r) {
         r.response_format = GatewayResponseFormat{GatewayResponseFormat::JsonObject{}};
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::None{}};
       },
       R"({"model":"up","messages":[],"tool_choice":"none","response_format":{"type":"json_object"}})"},
      {"undeclared keys: the swap order of takes",
       kept(R"({"a":1,"temperature":0.5,"b":2,"c":3})"),
       R"({"model":"up","messages":[],"temperature":0.5,"a":1,"c":3,"b":2})"},
  });
}

// For the provider being rendered, keys under the provider's own name override the same keys under
// "openai_compat" (seed becomes 2) and add new ones. Another provider's entry is never written, so
// metadata appears in neither body.
TEST(RenderOpenAiCompat, ProviderNamespace) {
  GatewayRequest r;
  r.model = "up";
  r.extensions.put("openai_compat", parse_value(R"({"seed":1,"user":"u"})"));
  r.extensions.put("groq", parse_value(R"({"seed":2,"service_tier":"flex"})"));
  r.extensions.put("anthropic", parse_value(R"({"metadata":{}})"));
  EXPECT_EQ(rendered(r, "groq"), R"({"model":"up","messages":[],"seed":2,"user":"u","service_tier":"flex"})");
  EXPECT_EQ(rendered(r, "anthropic"), R"({"model":"up","messages":[],"seed":1,"user":"u"})");
}

// Collects every corpus file whose name starts with "request", plus inline requests that use odd
// shapes: repeated keys, null values, non-function tools, a numeric tool_choice, a `models` list
// and an empty tool_calls list.
std::vector<std::pair<std::string, std::string>> caller_requests() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : std::filesystem::directory_iterator(testing::corpus_dir())) {
    auto name = entry.path().filename().string();
    if (name.starts_with("request")) out.emplace_back(name, testing::slurp(entry.path()));
  }
  const char* inline_requests[] = {
      R"({"model":"a","messages":[{"role":"developer","content":"x"},{"role":"tool","tool_call_id":"c","content":null},)"
      R"({"role":"user","content":[{"type":"text","text":"a","text":"b"},{"type":"file","file":{"file_data":null}}]}],)"
      R"("max_completion_tokens":5,"stop":"s","stream":true,"stream_options":null,"temperature":null,"top_p":1,)"
      R"("tools":[{"type":"web_search"},{"type":"function","function":{"name":"f","parameters":null,"strict":null}}],)"
      R"("tool_choice":5,"response_format":{"type":"json_schema","json_schema":{"schema":{}}},"reasoning_effort":null})",
      R"({"models":["a","b"],"messages":[{"role":"assistant","tool_calls":[]}],"max_tokens":0,"stream":false,"z":{}})",
      // An assistant turn with a custom call and no content: the call stays in tool_calls only.
      R"({"model":"a","messages":[{"role":"assistant","tool_calls":[{"id":"c2","type":"custom","custom":{"name":"g","input":"x"}}]}]})",
  };
  // An inline request serves as its own name in failure messages.
  for (const char* r : inline_requests) out.emplace_back(r, r);
  return out;
}

// The caller's body reaches the provider as written, but for the model, `models` and a false stream. The
// adapter, as the failover loops call it, gives that same text for the first candidate and keeps it in the
// request's memo; a later candidate, of another provider, gets it with only its model changed.
TEST(RenderOpenAiCompat, CallerRequestsRoundTrip) {
  for (const auto& [name, text] : caller_requests()) {
    auto caller = wire::CreateChatCompletionRequest::parse(text);
    ASSERT_TRUE(caller.ok()) << name << ": " << caller.error().display();

    // The expected body is the caller's record with the model replaced and `models` removed.
    // stream is kept only when true, so a false stream vanishes.
    auto expected_request = wire::CreateChatCompletionRequest::clone(*caller);
    expected_request.model = "upstream-name";
    expected_request.models.reset();
    if (expected_request.stream != true) expected_request.stream.reset();
    std::string expected;
    wire::CreateChatCompletionRequest::write_json(expected_request, expected);

    auto neutral = request_from_wire(wire::CreateChatCompletionRequest::clone(*caller), "upstream-name");
    auto out = render_openai_compat_request(std::move(neutral), "openrouter");
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().fmt();
    std::string body;
    wire::CreateChatCompletionRequest::write_json(*out, body);
    EXPECT_EQ(body, expected) << name;

    const ProtocolAdapter& adapter = adapter_for(protocol::openai_compat::kProtocol);
    RenderMemo memo;
    UpstreamTarget target{nullptr, "", nullptr, "openrouter", "upstream-name", std::nullopt, {}};
    // The first candidate must give the neutral path's body and stream flag, and must fill
    // memo.without_model for later candidates.
    auto first = adapter.render(*caller, target, memo);
    ASSERT_TRUE(first.ok()) << name << ": " << first.error().fmt();
    EXPECT_EQ(first->text, body) << name;
    EXPECT_EQ(first->stream, out->stream == true) << name;
    ASSERT_TRUE(memo.without_model) << name;

    target.provider = "groq";
    // The second candidate uses another provider and a model holding quotes, which must come out
    // escaped just as write_json writes them.
    target.upstream_model = "later \"one\"";
    expected_request.model = target.upstream_model;
    std::string later_expected;
    wire::CreateChatCompletionRequest::write_json(expected_request, later_expected);
    auto later = adapter.render(*caller, target, memo);
    ASSERT_TRUE(later.ok()) << name << ": " << later.error().fmt();
    EXPECT_EQ(later->text, later_expected) << name;
    EXPECT_EQ(later->stream, first->stream) << name;
  }
}

}  // namespace
}  // namespace norvane::gateway::openai_compat

namespace norvane::gateway::openai_compat {
namespace {

// The body the way through the neutral request gives, with `model` put in.
std::string neutral_body(const wire::CreateChatCompletionRequest& caller, std::string model) {
  // A refusal is returned as text, so a comparison against it shows the error.
  auto out = render_openai_compat_request(request_from_wire(wire::CreateChatCompletionRequest::clone(caller),
                                                            std::move(model)),
                                          "openrouter");
  if (!out.ok()) return "refused: " + out.error().fmt();
  std::string text;
  wire::CreateChatCompletionRequest::write_json(*out, text);
  return text;
}

// The caller's record written straight back gives the neutral way's body byte for byte, and declines the
// values that a kept JSON copy would read back otherwise. The declined cases whose `neutral` is given are those
// where writing the record as it stands would differ from that body.
TEST(RenderOpenAiCompat, DirectWriteMatchesTheNeutralWay) {
  // written says whether write_caller_request must accept the record; when it does, its output
  // must equal the neutral body.
  struct Direct {
    const char* what;
    const char* request;
    bool written;
    const char* neutral = nullptr;  // the body expected, where it is worth stating
  };
  // In the first case, stream false is dropped and temperature 1 becomes 1.0. The message's name
  // moves after content, and the undeclared z and seed follow the declared fields. The declined
  // cases have repeated keys that hid another alternative, a custom call, a raw tool choice, or a
  // simple format with undeclared keys.
  const Direct cases[] = {
      {"plain turns, sampling and undeclared keys in place",
       R"({"z":1,"model":"a","messages":[{"name":"n","role":"user","content":"hi","x":[1]}],"temperature":1,)"
       R"("max_tokens":null,"stop":["s"],"stream":false,"seed":3,"stream_options":{"include_usage":true,"k":0}})",
       true,
       R"({"model":"up","messages":[{"role":"user","content":"hi","name":"n","x":[1]}],"temperature":1.0,)"
       R"("max_tokens":null,"stop":["s"],"stream_options":{"include_usage":true,"k":0},"z":1,"seed":3})"},
      {"a text part with undeclared keys, parts of later alternatives without them",
       R"({"model":"a","messages":[{"role":"user","content":[{"type":"text","text":"t","k":1},)"
       R"({"type":"image_url","image_url":{"url":"u","detail":null,"q":2}},{"type":"input_audio",)"
       R"("input_audio":{"data":"d","format":"wav"}},{"type":"file","file":{"file_id":"f"}},)"
       R"({"type":"refusal","refusal":"r"}]}],"stream":true})",
       true},
      {"function calls, a tool result, tools, a named choice, a schema format",
       R"({"model":"a","messages":[{"role":"assistant","content":null,"tool_calls":[{"id":"c","type":"function",)"
       R"("function":{"name":"f","arguments":"{}","e":1},"x":2}]},{"role":"tool","tool_call_id":"c","content":"r"}],)"
       R"("tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":null}},)"
       R"({"type":"web_search","k":1}],"tool_choice":{"type":"function","function":{"name":"f"}},)"
       R"("response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{}}},"reasoning_effort":"low"})",
       true},
      {"a mode tool choice and a simple format", R"({"messages":[],"tool_choice":"auto","response_format":{"type":"text"}})",
       true},
      {"a part kept as raw JSON whose repeated key hid a text part",
       R"({"model":"a","messages":[{"role":"user","content":[{"text":"b","type":"text","text":"c"}]}]})", false,
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"text","text":"c"}]}]})"},
      {"an image part whose repeated text key hid a text part",
       R"({"model":"a","messages":[{"role":"user","content":[{"type":"image_url","text":"a","image_url":{"url":"u"},)"
       R"("text":"b"}]}]})",
       false,
       R"({"model":"up","messages":[{"role":"user","content":[{"type":"image_url","text":"b","image_url":{"url":"u"}}]}]})"},
      {"a custom call whose repeated key hid a function call",
       R"({"model":"a","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"t","custom":{"name":"g",)"
       R"("input":"i"},"function":{"name":"f","arguments":"x","name":"f"}}]}]})",
       false,
       R"({"model":"up","messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"t","function":)"
       R"({"arguments":"x","name":"f"},"custom":{"input":"i","name":"g"}}]}]})"},
      {"a custom call", R"({"messages":[{"role":"assistant","tool_calls":[{"id":"c","type":"custom","custom":{"name":"g","input":"i"}}]}]})",
       false},
      {"a tool choice kept as raw JSON", R"({"messages":[],"tool_choice":{"type":"function"}})", false},
      {"a simple format with undeclared keys", R"({"messages":[],"response_format":{"type":"json_schema","json_schema":1}})",
       false},
  };
  for (const auto& c : cases) {
    auto caller = wire::CreateChatCompletionRequest::parse(c.request);
    ASSERT_TRUE(caller.ok()) << c.what << ": " << caller.error().display();
    const std::string neutral = neutral_body(*caller, "up");
    if (c.neutral) {
      EXPECT_EQ(neutral, c.neutral) << c.what;
    }

    // The buffer starts with "kept" to show that a written body is appended after it and a
    // declined one leaves the buffer as it was.
    std::string direct = "kept";
    EXPECT_EQ(write_caller_request(*caller, "up", direct), c.written) << c.what;
    EXPECT_EQ(direct, c.written ? "kept" + neutral : "kept") << c.what;

    // The adapter gives the neutral way's body whichever way it takes.
    RenderMemo memo;
    UpstreamTarget target{nullptr, "", nullptr, "openrouter", "up", std::nullopt, {}};
    // Whether the adapter writes the record straight or goes through the neutral request, the body
    // and stream flag must match the neutral path.
    auto body = adapter_for(protocol::openai_compat::kProtocol).render(*caller, target, memo);
    ASSERT_TRUE(body.ok()) << c.what;
    EXPECT_EQ(body->text, neutral) << c.what;
    EXPECT_EQ(body->stream, caller->stream == true) << c.what;
  }
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
