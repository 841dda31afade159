// Rendering for Anthropic: the refusal of chat-completions fields, the extensions twins, and the request
// renderer, both from callers' chat-completions requests and from neutral requests no caller can write.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/gateway.hpp"
#include "gateway/adapter.hpp"
#include "gateway/anthropic/api/messages/extensions.hpp"
#include "gateway/anthropic/api/messages/refusal.hpp"
#include "gateway/anthropic/api/messages/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"

namespace norvane::gateway::anthropic {
namespace {

namespace wire = protocol::anthropic;
using gateway::testing::parse_value;

// Parses a chat-completions body and converts it to the neutral request, naming the upstream model
// "claude-up". That name, not the caller's "model", is the one every caller case expects in the
// rendered body.
GatewayRequest from_caller(std::string_view text) {
  auto r = protocol::openai_compat::CreateChatCompletionRequest::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  // If parsing fails, the expectation above records the failure and an empty request goes on. The
  // case then fails on its comparison instead of dereferencing a failed result.
  return r.ok() ? openai_compat::request_from_wire(std::move(*r), "claude-up") : GatewayRequest{};
}

// Renders the request and gives the body text, or "refused: " followed by the formatted error. The
// default ceiling of 1024 is why cases that set no max_tokens expect "max_tokens":1024.
std::string rendered(const GatewayRequest& r, std::optional<std::uint32_t> ceiling = 1024,
                     std::string_view provider = "anthropic") {
  auto out = render_anthropic_request(r, provider, ceiling);
  // An invalid-input error formats with its own kind, so it reads "refused: invalid input: ...". A
  // not-implemented error reads "refused: not implemented: ...".
  std::string text = out.ok() ? wire::MessagesRequest::write_json(*out) : "refused: " + out.error().fmt();
  // The renderer that takes the request apart must give the same body or refusal.
  GatewayRequest copy = r;
  // Renders a copy rather than r itself. The by-value overload may take its argument apart, and
  // the neutral run still compares r against its saved state afterwards.
  auto moved = render_anthropic_request(std::move(copy), provider, ceiling);
  EXPECT_EQ(moved.ok() ? wire::MessagesRequest::write_json(*moved) : "refused: " + moved.error().fmt(), text);
  return text;
}

// Builds the full text of a not-implemented refusal, so a case spells only its reason. For
// example, refused("x") gives "refused: not implemented: x". Invalid-input refusals are written
// out whole in the cases, since their prefix differs.
std::string refused(std::string_view reason) { return "refused: not implemented: " + std::string(reason); }

// ---- refusal of chat-completions fields --------------------------------------------------------------------

TEST(RefuseUnmappedOpenAiFields, FirstKeyInOrder) {
  // One undeclared-key splice and the key expected in the refusal. A null key means the request
  // must pass.
  struct Case {
    const char* extra;      // undeclared keys of the caller's request
    const char* refused_key;  // nullptr: the request passes
  };
  // Only values that ask for a behaviour trip the check. n of 1 or 2.0 passes but 3 does not.
  // Penalties of 0.0 and -0.0 pass. Values of the wrong type pass: null, a string "1" or "true", a
  // logit_bias that is an empty object or an array. Any numeric seed is refused, 0 included. The
  // key named follows a fixed checking order, not the caller's: seed then n names n, and
  // presence_penalty then frequency_penalty names frequency_penalty.
  const Case cases[] = {
      {R"("n":1,"logprobs":false)", nullptr},
      {R"("seed":7,"n":3)", "n"},
      {R"("n":2.0,"frequency_penalty":0.0,"presence_penalty":-0.0)", nullptr},
      {R"("n":-3,"frequency_penalty":null,"presence_penalty":"1")", nullptr},
      {R"("frequency_penalty":-0.5)", "frequency_penalty"},
      {R"("presence_penalty":2)", "presence_penalty"},
      {R"("presence_penalty":-1,"frequency_penalty":1)", "frequency_penalty"},
      {R"("logprobs":true)", "logprobs"},
      {R"("logprobs":"true","top_logprobs":0)", nullptr},
      {R"("top_logprobs":2)", "top_logprobs"},
      {R"("top_logprobs":-2,"logit_bias":{})", nullptr},
      {R"("top_logprobs":1.5,"logit_bias":[1])", nullptr},
      {R"("logit_bias":{"50256":-100})", "logit_bias"},
      {R"("seed":0)", "seed"},
      {R"("seed":-1.5)", "seed"},
      {R"("seed":null,"parallel_tool_calls":true)", nullptr},
  };
  // Each case splices its keys after an empty messages list, so the body stays valid JSON and only
  // the extra keys differ.
  for (const Case& c : cases) {
    auto request = from_caller(std::string(R"({"model":"m","messages":[],)") + c.extra + "}");
    auto outcome = refuse_unmapped_openai_fields(request);
    if (!c.refused_key) {
      EXPECT_TRUE(outcome.ok()) << c.extra << ": " << outcome.error().fmt();
      continue;
    }
    // ASSERT ends the whole test here, so the error of a request that unexpectedly passed is never
    // read.
    ASSERT_FALSE(outcome.ok()) << c.extra;
    EXPECT_EQ(outcome.error().kind(), ErrorKind::InvalidInput);
    // The refused key appears in backticks, and the error kind is InvalidInput rather than not
    // implemented.
    EXPECT_EQ(outcome.error().fmt(), "invalid input: `" + std::string(c.refused_key) +
                                         "` has no equivalent on Anthropic's Messages API, which is what serves this "
                                         "model; norvane refuses it rather than answering as though it were never "
                                         "written")
        << c.extra;
  }
  // Only the caller's own keys count: the same key kept under another namespace is not examined.
  GatewayRequest kept_elsewhere;
  // A default request carrying "seed" in two shapes: as an object key under the anthropic
  // namespace, and as an array element under openai_compat.
  kept_elsewhere.extensions.put("anthropic", parse_value(R"({"seed":1})"));
  kept_elsewhere.extensions.put("openai_compat", parse_value(R"(["seed"])"));
  // Neither placement is treated as the caller writing seed, so the request passes.
  EXPECT_TRUE(refuse_unmapped_openai_fields(kept_elsewhere).ok());
}

// ---- extensions -----------------------------------------------------------------------------------------

TEST(AnthropicExtensions, RestoreAndHoldContent) {
  // Namespaces are put in the listed order. `restored` is the expected JSON of the merged object,
  // and `holds_content` is whether that merge is expected to carry a "content" key.
  struct Case {
    std::vector<std::pair<const char*, const char*>> namespaces;
    const char* provider;
    const char* restored;
    bool holds_content;
  };
  // The anthropic namespace comes first and the provider's namespace overrides it key by key. An
  // overridden key keeps its place, so b:3 stays second, while new keys such as c are appended.
  // The openai_compat namespace is never merged, even when named as the provider. A namespace
  // holding a string or an array adds nothing. Key order is kept as written, not sorted. Content
  // counts only when it reaches the merge: acme's "content" counts for provider acme but not for
  // provider other.
  const Case cases[] = {
      {{}, "acme", "{}", false},
      {{{"openai_compat", R"({"content":1})"}}, "acme", "{}", false},
      {{{"anthropic", R"({"a":1,"b":2})"}, {"acme", R"({"b":3,"c":4})"}}, "acme", R"({"a":1,"b":3,"c":4})", false},
      {{{"anthropic", R"({"a":1})"}, {"openai_compat", R"({"z":0})"}}, "openai_compat", R"({"a":1})", false},
      {{{"anthropic", R"({"b":2,"a":1})"}}, "anthropic", R"({"b":2,"a":1})", false},
      {{{"anthropic", R"("content")"}, {"acme", R"(["content"])"}}, "acme", "{}", false},
      {{{"anthropic", R"({"x":1})"}, {"acme", R"({"content":"c"})"}}, "acme", R"({"x":1,"content":"c"})", true},
      {{{"acme", R"({"content":"c"})"}}, "other", "{}", false},
  };
  for (const Case& c : cases) {
    Extensions ext;
    for (const auto& [name, value] : c.namespaces) ext.put(name, parse_value(value));
    // Saved so the last check can prove that neither call writes to the extensions.
    const Extensions before = ext;
    // The returned object is wrapped in a value only to serialize it for comparison.
    EXPECT_EQ(json::to_string(json::Value(restore_anthropic_extensions(ext, c.provider))), c.restored) << c.restored;
    EXPECT_EQ(extensions_hold_content(ext, c.provider), c.holds_content) << c.restored;
    EXPECT_EQ(ext, before) << "restoring reads only";
  }
}

// An empty object stashes nothing, leaving no namespace at all. A non-empty object goes whole
// under "anthropic", with its key order and its null values kept.
TEST(AnthropicExtensions, Stash) {
  EXPECT_TRUE(stash_anthropic_extensions(json::Object{}).empty());
  auto ext = stash_anthropic_extensions(parse_value(R"({"x":null,"a":[1]})").as_object());
  ASSERT_EQ(ext.size(), 1u);
  EXPECT_EQ(ext.begin()->name, "anthropic");
  EXPECT_EQ(json::to_string(ext.begin()->value), R"({"x":null,"a":[1]})");
}

// ---- the renderer, from callers' requests ------------------------------------------------------------------

struct CallerCase {
  const char* what;
  std::string caller;
  std::string expected;
  // The ceiling stands in for max_tokens only when the caller gives none. A case sets it to
  // nullopt to reach the missing-ceiling refusal.
  std::optional<std::uint32_t> ceiling = 1024;
};

void run(const std::vector<CallerCase>& cases) {
  // Each caller case goes through from_caller and then rendered. Every case therefore also checks
  // that the by-value renderer agrees with the by-reference one.
  for (const auto& c : cases) EXPECT_EQ(rendered(from_caller(c.caller), c.ceiling), c.expected) << c.what;
}

TEST(RenderAnthropic, CallerRequests) {
  // Worked conversions. Leading system and developer turns become a system list, and "user" is
  // dropped. Tool-call arguments are parsed with surrounding whitespace ignored, so blank
  // arguments become {}. A stop string becomes a one-item list, and stream_options is dropped.
  // parallel_tool_calls false adds disable_parallel_tool_use under an implied auto choice.
  // max_completion_tokens 64 wins over max_tokens 9. A data URL splits into media type and data,
  // and image detail is dropped. "required" becomes "any". The schema's name is dropped. top_k
  // goes last. An explicit max_tokens of 0 is sent even with a ceiling of 512.
  run({
      {"leading system and developer turns become the system prompt; the caller's undeclared keys stay behind",
       R"({"model":"x","user":"u1","messages":[{"role":"system","content":"a"},{"role":"developer","content":"b"},
           {"role":"user","content":"hi"},{"role":"user","content":"again"},{"role":"assistant","content":"yes"}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":"hi"},{"role":"user","content":"again"},)"
       R"({"role":"assistant","content":"yes"}],"max_tokens":1024,)"
       R"("system":[{"type":"text","text":"a"},{"type":"text","text":"b"}]})"},
      {"a tool round: calls become tool_use, consecutive tool turns one user message of results",
       R"({"model":"x","max_tokens":50,"temperature":0.5,"stop":"END","stream":true,
           "stream_options":{"include_usage":true},"parallel_tool_calls":false,
           "tools":[{"type":"function","function":{"name":"get_weather","description":"d","parameters":{"type":"object"}}}],
           "messages":[{"role":"user","content":"weather?"},
             {"role":"assistant","content":null,"tool_calls":[
               {"id":"c1","type":"function","function":{"name":"get_weather","arguments":" {\"city\":\"Oslo\"}\n"}},
               {"id":"c2","type":"function","function":{"name":"get_weather","arguments":" \n"}}]},
             {"role":"tool","tool_call_id":"c1","content":"sunny"},
             {"role":"tool","tool_call_id":"c2","content":"rain"},
             {"role":"user","content":"thanks"}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":"weather?"},{"role":"assistant","content":[)"
       R"({"type":"tool_use","id":"c1","name":"get_weather","input":{"city":"Oslo"}},)"
       R"({"type":"tool_use","id":"c2","name":"get_weather","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"sunny"},)"
       R"({"type":"tool_result","tool_use_id":"c2","content":"rain"}]},{"role":"user","content":"thanks"}],)"
       R"("max_tokens":50,"temperature":0.5,"stop_sequences":["END"],"stream":true,)"
       R"("tools":[{"name":"get_weather","description":"d","input_schema":{"type":"object"}}],)"
       R"("tool_choice":{"type":"auto","disable_parallel_tool_use":true}})"},
      {"images, required tool choice, a schema with an effort, top_k through extra",
       R"({"model":"x","max_completion_tokens":64,"max_tokens":9,"top_k":40,"top_p":0.25,"reasoning_effort":"low",
           "tool_choice":"required","parallel_tool_calls":false,"tools":[{"type":"function","function":{"name":"f","parameters":{}}}],
           "response_format":{"type":"json_schema","json_schema":{"name":"s","schema":{"type":"object"}}},
           "messages":[{"role":"user","content":[{"type":"text","text":"look"},
             {"type":"image_url","image_url":{"url":"data:image/png;base64,QQ==","detail":"low"}},
             {"type":"image_url","image_url":{"url":"https://i/x.png"}}]}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":[{"type":"text","text":"look"},)"
       R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QQ=="}},)"
       R"({"type":"image","source":{"type":"url","url":"https://i/x.png"}}]}],"max_tokens":64,"top_p":0.25,)"
       R"("tools":[{"name":"f","input_schema":{}}],"tool_choice":{"type":"any","disable_parallel_tool_use":true},)"
       R"("output_config":{"format":{"type":"json_schema","schema":{"type":"object"}},"effort":"low"},"top_k":40})"},
      {"a schema format given no schema names none",
       R"({"model":"x","max_tokens":9,"response_format":{"type":"json_schema","json_schema":{"name":"s"}},
           "messages":[{"role":"user","content":"go"}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":"go"}],"max_tokens":9,)"
       R"("output_config":{"format":{"type":"json_schema"}}})"},
      {"a named tool choice; parallel calls allowed add nothing",
       R"({"model":"x","parallel_tool_calls":true,"tool_choice":{"type":"function","function":{"name":"f"}},
           "tools":[{"type":"function","function":{"name":"f","parameters":{"type":"object"},"strict":true}}],
           "messages":[{"role":"user","content":"go"}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":"go"}],"max_tokens":1024,)"
       R"("tools":[{"name":"f","input_schema":{"type":"object"},"strict":true}],"tool_choice":{"type":"tool","name":"f"}})"},
      {"the roster's ceiling stands in for a missing max_tokens; an explicit 0 is kept",
       R"({"model":"x","max_tokens":0,"messages":[{"role":"user","content":"hi"}]})",
       R"({"model":"claude-up","messages":[{"role":"user","content":"hi"}],"max_tokens":0})", 512},
  });
}

TEST(RenderAnthropic, CallerRequestsRefused) {
  // Wraps the given content parts in a single user message, so each case writes only its parts.
  auto user_parts = [](const char* parts) {
    return std::string(R"({"model":"x","messages":[{"role":"user","content":[)") + parts + "]}]}";
  };
  // `call` and `tail` bracket a tool call's arguments. A case supplies only the JSON string
  // literal, so R"("{}")" yields arguments of {}.
  const std::string call = R"({"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":)";
  const std::string tail = R"(}}]}]})";
  // Several cases pin which refusal wins when two apply. Audio wins over a later system turn, and
  // an unknown video_url part wins over a tool without schema. A missing max_tokens with no
  // ceiling wins over json_object, and that refusal names the upstream model. Bad arguments are
  // quoted verbatim after a colon and a space, so " [1,2]" shows as two spaces then [1,2]. Text
  // after a complete object, as in "{} x", counts as not JSON.
  run({
      {"audio", user_parts(R"({"type":"input_audio","input_audio":{"data":"AA","format":"wav"}})"),
       refused("an audio block on the anthropic renderer")},
      {"audio is refused before a late system turn",
       R"({"model":"x","messages":[{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"AA","format":"wav"}}]},{"role":"system","content":"s"}]})",
       refused("an audio block on the anthropic renderer")},
      {"an effort over an assistant tool call with no thinking block",
       R"({"model":"x","reasoning_effort":"high","messages":[)" + call + R"("{}")" + tail,
       refused("extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn "
               "holding a tool call to open with its own signed thinking block, and chat completions has no field to "
               "carry one back")},
      {"inline file bytes carry no media type",
       user_parts(R"({"type":"file","file":{"file_data":"JVBE","filename":"a.pdf"}})"),
       refused("inline bytes with no media type on the anthropic renderer")},
      {"a system turn after the conversation started",
       R"({"model":"x","messages":[{"role":"user","content":"u"},{"role":"system","content":"s"}]})",
       refused("a system message after the conversation has started on the anthropic renderer")},
      {"another provider's file id", user_parts(R"({"type":"file","file":{"file_id":"file-9"}})"),
       "refused: invalid input: file reference 'file-9' was issued by another provider's files API, which Anthropic "
       "cannot resolve"},
      {"a content part with no neutral form, before a tool without schema",
       R"({"model":"x","tools":[{"type":"function","function":{"name":"f"}}],"messages":[{"role":"user","content":[{"type":"video_url","x":1}]}]})",
       "refused: invalid input: a 'video_url' content block has no Anthropic form: it came from another protocol and "
       "Anthropic would reject it"},
      {"a tool without parameters",
       R"({"model":"x","tools":[{"type":"function","function":{"name":"f"}}],"messages":[{"role":"user","content":"u"}]})",
       refused("a tool with no arguments schema on the anthropic renderer")},
      {"arguments that do not parse", R"({"model":"x","messages":[)" + call + R"("{")" + tail,
       "refused: invalid input: tool call 'c1' to 'f' has arguments that are not JSON, which Anthropic requires: {"},
      {"arguments with text after the object", R"({"model":"x","messages":[)" + call + R"("{} x")" + tail,
       "refused: invalid input: tool call 'c1' to 'f' has arguments that are not JSON, which Anthropic requires: {} x"},
      {"arguments that are not an object", R"({"model":"x","messages":[)" + call + R"(" [1,2]")" + tail,
       "refused: invalid input: tool call 'c1' to 'f' has arguments that are valid JSON but not an object, which "
       "Anthropic requires:  [1,2]"},
      {"no max_tokens and no ceiling: named by the upstream model, before the json_object refusal",
       R"({"model":"x","response_format":{"type":"json_object"},"messages":[{"role":"user","content":"u"}]})",
       "refused: invalid input: 'claude-up' needs a max_tokens: Anthropic requires one and the roster documents no "
       "output ceiling for this model",
       std::nullopt},
      {"a json_object response format",
       R"({"model":"x","response_format":{"type":"json_object"},"messages":[{"role":"user","content":"u"}]})",
       refused("a schema-less json_object response format on the anthropic renderer")},
  });
}

// ---- the renderer, from neutral requests --------------------------------------------------------------------

GatewayBlock text(std::string t, std::optional<CacheHint> cache = std::nullopt) {
  // Text block with an optional cache hint.
  return {GatewayBlock::Text{std::move(t), std::move(cache)}};
}
// Tool result block for call `id`, holding nested blocks, with an error flag that defaults to
// false.
GatewayBlock result(std::string id, std::vector<GatewayBlock> content, bool is_error = false) {
  return {GatewayBlock::ToolResult{std::move(id), std::move(content), is_error}};
}
// Tool call always named "f", with arguments defaulting to "{}", so expected bodies show
// "input":{}.
GatewayBlock call(std::string id, std::string args = "{}") {
  return {GatewayBlock::ToolCall{std::move(id), "f", std::move(args)}};
}
// Reasoning block whose provenance defaults to "anthropic" and whose id is always "r-id". That id
// never appears in an expected body.
GatewayBlock thought(ReasoningDetail detail, std::optional<std::string> provenance = "anthropic") {
  return {GatewayBlock::Reasoning{std::move(detail), std::move(provenance), "r-id"}};
}
// Image with detail "high". No expected body shows a detail, because the renderer drops it.
GatewayBlock image(MediaSource source) { return {GatewayBlock::Image{std::move(source), "high", std::nullopt}}; }
// Audio from a URL, used only to reach the audio refusal.
GatewayBlock audio() { return {GatewayBlock::Audio{{MediaSource::Url{"https://a"}}, std::nullopt}}; }
// Wraps raw JSON as a foreign block, one that came from another protocol.
GatewayBlock foreign(const char* json) { return {GatewayBlock::Foreign{parse_value(json)}}; }
// `kept`, when given, goes under the message's anthropic namespace. That is where the renderer
// looks for per-turn fields to restore.
GatewayMessage turn(Role role, std::vector<GatewayBlock> blocks, const char* kept = nullptr) {
  GatewayMessage m{role, std::move(blocks), {}};
  if (kept) m.extensions.put("anthropic", parse_value(kept));
  return m;
}
// Tool named "f" with the given schema. Passing "null" gives a tool with no arguments schema.
GatewayTool tool(const char* schema) { return {"f", std::nullopt, parse_value(schema), std::nullopt, std::nullopt, {}}; }

struct NeutralCase {
  const char* what;
  std::function<void(GatewayRequest&)> setup;
  std::string expected;
  // A case overrides the provider to make the renderer read that provider's namespace on top of
  // anthropic's.
  std::string_view provider = "anthropic";
};

void run(const std::vector<NeutralCase>& cases) {
  for (const auto& c : cases) {
    GatewayRequest r;
    // The model is sent as given, so neutral expectations carry "up" where caller ones carry
    // "claude-up".
    r.model = "up";
    // A chat-completions origin makes the thinking-over-tool-call check apply. Some cases change
    // or clear the origin.
    r.origin = protocol::openai_compat::kProtocol;
    c.setup(r);
    const GatewayRequest before = r;
    EXPECT_EQ(rendered(r, 1024, c.provider), c.expected) << c.what;
    // Guards that rendering, by reference or on a copy, leaves the neutral request as it was.
    EXPECT_EQ(r, before) << c.what << ": the renderer changes nothing";
  }
}

// Conversation and system prompt of a neutral request with only these turns.
std::string expect(const char* messages_and_more) {
  // Leaves the object open after the messages. Each case supplies the rest, "max_tokens" included,
  // and expect closes the brace.
  return std::string(R"({"model":"up","messages":)") + messages_and_more + "}";
}

TEST(RenderAnthropic, RefusalsInOrder) {
  // ReasoningConfig fields are positional: effort, budget, enabled, exclusion, as the cases below
  // use them. Here only the effort is set.
  auto effort = [](GatewayRequest& r) { r.reasoning = ReasoningConfig{"high", {}, {}, {}}; };
  // Audio directly inside a tool result is refused. Nested one result deeper, it is neither
  // examined nor sent, and the inner result's content renders as an empty list.
  run({
      {"audio inside a tool result, one level down",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::tool, {result("c", {audio()})})); },
       refused("an audio block on the anthropic renderer")},
      {"audio two levels down is not examined and converts to nothing",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::tool, {result("c", {result("d", {audio()})})})); },
       expect(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":[)"
              R"({"type":"tool_result","tool_use_id":"d","content":[]}]}]}],"max_tokens":1024)")},
      {"a request cache hint, before untyped bytes",
       [](GatewayRequest& r) {
         // The request-level cache hint is refused first, even though the image below has an empty
         // media type that would be refused on its own.
         r.cache = CacheHint{};
         r.messages.push_back(turn(Role::user, {image({MediaSource::Base64{"", "QQ"}})}));
       },
       refused("a request-level cache hint on the anthropic renderer")},
      {"thinking requested by enabled alone over a bare tool call, system turns examined too",
       [](GatewayRequest& r) {
         // Enabled with no effort still asks for thinking. The assistant turn holds text and a
         // call but no reasoning block, so the check trips; a system turn placed before it does
         // not spare it.
         r.reasoning = ReasoningConfig{{}, {}, true, {}};
         r.messages.push_back(turn(Role::system, {text("s")}));
         r.messages.push_back(turn(Role::assistant, {text("t"), call("c")}));
       },
       refused("extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn "
               "holding a tool call to open with its own signed thinking block, and chat completions has no field to "
               "carry one back")},
      {"any reasoning block in the turn satisfies the check; another provider's is then left out",
       [&](GatewayRequest& r) {
         effort(r);
         // A summary from openai_compat satisfies the check, then is left out of the body because
         // its provenance is not anthropic.
         r.messages.push_back(turn(Role::assistant, {call("c"), thought({ReasoningDetail::Summary{"s"}}, "openai_compat")}));
       },
       expect(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}],)"
              R"("max_tokens":1024,"output_config":{"effort":"high"})")},
      {"a request first written in Anthropic's form is exempt",
       [&](GatewayRequest& r) {
         effort(r);
         // An Anthropic origin skips the check, and the bare tool call renders.
         r.origin = protocol::anthropic::kProtocol;
         r.messages.push_back(turn(Role::assistant, {call("c")}));
       },
       expect(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}],)"
              R"("max_tokens":1024,"output_config":{"effort":"high"})")},
      {"a request of unknown origin is not exempt",
       [&](GatewayRequest& r) {
         effort(r);
         // With no origin at all the check applies, as it does for chat completions.
         r.origin.reset();
         r.messages.push_back(turn(Role::assistant, {call("c")}));
       },
       refused("extended thinking with a tool result on the anthropic renderer: Anthropic wants the assistant turn "
               "holding a tool call to open with its own signed thinking block, and chat completions has no field to "
               "carry one back")},
      {"thinking switched off requests none, whatever the effort",
       [](GatewayRequest& r) {
         // Enabled false overrides the effort and the budget of 100. The body says disabled and
         // sends no budget, yet the effort still goes in output_config.
         r.reasoning = ReasoningConfig{"high", 100u, false, {}};
         r.messages.push_back(turn(Role::assistant, {call("c")}));
       },
       expect(R"([{"role":"assistant","content":[{"type":"tool_use","id":"c","name":"f","input":{}}]}],)"
              R"("max_tokens":1024,"thinking":{"type":"disabled"},"output_config":{"effort":"high"})")},
      {"untyped inline bytes in a document inside a tool result",
       [](GatewayRequest& r) {
         // Media type "" inside a document nested one result deep is reached and refused.
         r.messages.push_back(turn(
             Role::tool, {result("c", {{GatewayBlock::Document{{MediaSource::Base64{"", "JV"}}, std::nullopt, std::nullopt}}})}));
       },
       refused("inline bytes with no media type on the anthropic renderer")},
      {"an exclusion with an effort alone", [](GatewayRequest& r) { r.reasoning = ReasoningConfig{"low", {}, {}, true}; },
       refused("a reasoning exclusion with no thinking mode on the anthropic renderer")},
      {"an exclusion of false with thinking switched off, budget or not",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{{}, 512u, false, false}; },
       refused("a reasoning exclusion with no thinking mode on the anthropic renderer")},
      {"an empty late system turn",
       [](GatewayRequest& r) {
         r.messages.push_back(turn(Role::user, {text("u")}));
         // A system turn with no blocks still counts as late once a user turn came first.
         r.messages.push_back(turn(Role::system, {}));
       },
       refused("a system message after the conversation has started on the anthropic renderer")},
      {"conversation errors come before system prompt errors",
       [](GatewayRequest& r) {
         // Both turns hold foreign blocks, yet the user turn's error is the one named. Its type is
         // not a string, so the whole value is quoted.
         r.messages.push_back(turn(Role::system, {foreign(R"({"type":"in_system"})")}));
         r.messages.push_back(turn(Role::user, {foreign(R"({"type":3})")}));
       },
       R"(refused: invalid input: a '{"type":3}' content block has no Anthropic form: it came from another protocol )"
       "and Anthropic would reject it"},
      {"a foreign value that is no object is named whole",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::system, {text("a"), foreign("[1]")})); },
       "refused: invalid input: a '[1]' content block has no Anthropic form: it came from another protocol and "
       "Anthropic would reject it"},
      {"another provider's file in an image",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::user, {image({MediaSource::ProviderFile{"f-1"}})})); },
       "refused: invalid input: file reference 'f-1' was issued by another provider's files API, which Anthropic "
       "cannot resolve"},
  });
}

TEST(RenderAnthropic, Conversation) {
  run({
      {"only system turns: no messages; one text with a cache hint is a list",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::system, {text("s", CacheHint{})})); },
       expect(R"([],"max_tokens":1024,"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral"}}])")},
      {"one plain text in a user turn is a string; with a cache hint a list; reasoning from elsewhere drops out",
       [](GatewayRequest& r) {
         // Provenance must match "anthropic" exactly. Both groq's and the capitalized "Anthropic"
         // reasoning drop out, which leaves the last turn an empty list rather than a string.
         r.messages.push_back(turn(Role::user, {thought({ReasoningDetail::Text{"x", std::nullopt}}, "groq"), text("a")}));
         // A cache hint with a ttl renders as ephemeral plus that ttl, and forces the list form
         // even for one text.
         r.messages.push_back(turn(Role::user, {text("b", CacheHint{"1h"})}));
         r.messages.push_back(turn(Role::user, {thought({ReasoningDetail::Text{"x", std::nullopt}}, "Anthropic")}));
       },
       expect(R"([{"role":"user","content":"a"},{"role":"user","content":[{"type":"text","text":"b",)"
              R"("cache_control":{"type":"ephemeral","ttl":"1h"}}]},{"role":"user","content":[]}],"max_tokens":1024)")},
      {"Anthropic's own thinking goes back signed or redacted; a summary and the block id do not",
       [](GatewayRequest& r) {
         // Signed text goes back as thinking with its signature. Unsigned empty text goes back as
         // thinking with no signature key. Encrypted detail becomes redacted_thinking. The summary
         // and every block's id are dropped.
         r.messages.push_back(turn(Role::assistant, {thought({ReasoningDetail::Text{"hm", "sig"}}),
                                                     thought({ReasoningDetail::Text{"", std::nullopt}}),
                                                     thought({ReasoningDetail::Encrypted{"xx"}}),
                                                     thought({ReasoningDetail::Summary{"gist"}}), text("ok")}));
       },
       expect(R"([{"role":"assistant","content":[{"type":"thinking","thinking":"hm","signature":"sig"},)"
              R"({"type":"thinking","thinking":""},{"type":"redacted_thinking","data":"xx"},)"
              R"({"type":"text","text":"ok"}]}],"max_tokens":1024)")},
      {"tool results: a lone text is a string, a hinted text a list, none an empty list; the error flag",
       [](GatewayRequest& r) {
         // is_error appears only when set. An empty result sends an empty list, not an empty
         // string.
         r.messages.push_back(turn(Role::tool, {result("a", {text("x")}), result("b", {text("y", CacheHint{})}),
                                                result("c", {}, true)}));
       },
       expect(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"},)"
              R"({"type":"tool_result","tool_use_id":"b","content":[{"type":"text","text":"y","cache_control":{"type":"ephemeral"}}]},)"
              R"({"type":"tool_result","tool_use_id":"c","content":[],"is_error":true}]}],"max_tokens":1024)")},
      {"media: the image detail is dropped, a document title kept, a missing title left out",
       [](GatewayRequest& r) {
         // URL sources render as url sources and base64 as base64. The document's title is kept
         // and its cache hint follows the source.
         r.messages.push_back(turn(
             Role::user, {image({MediaSource::Url{"https://i"}}),
                          {GatewayBlock::Document{{MediaSource::Url{"https://d"}}, "T", std::nullopt}},
                          {GatewayBlock::Document{{MediaSource::Base64{"application/pdf", "JV"}}, std::nullopt, CacheHint{}}}}));
       },
       expect(R"([{"role":"user","content":[{"type":"image","source":{"type":"url","url":"https://i"}},)"
              R"({"type":"document","source":{"type":"url","url":"https://d"},"title":"T"},)"
              R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JV"},)"
              R"("cache_control":{"type":"ephemeral"}}]}],"max_tokens":1024)")},
      {"a tool turn that keeps its content stands alone and sends the kept content",
       [](GatewayRequest& r) {
         r.messages.push_back(turn(Role::tool, {result("a", {text("x")})}));
         // Kept content on the middle turn replaces its result block and keeps it apart, so the
         // tool turns before and after it are not joined into one user message.
         r.messages.push_back(turn(Role::tool, {result("b", {text("y")})}, R"({"content":"kept"})"));
         r.messages.push_back(turn(Role::tool, {result("c", {text("z")})}));
       },
       expect(R"([{"role":"user","content":[{"type":"tool_result","tool_use_id":"a","content":"x"}]},)"
              R"({"role":"user","content":"kept"},)"
              R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c","content":"z"}]}],"max_tokens":1024)")},
      {"kept turn fields: a string role wins, the rest follows in swap order",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::assistant, {text("a")}, R"({"role":"user","x":1,"y":2})")); },
       expect(R"([{"role":"user","content":"a","y":2,"x":1}],"max_tokens":1024)")},
      {"kept role and content that do not read are dropped; the blocks convert",
       [](GatewayRequest& r) { r.messages.push_back(turn(Role::assistant, {text("a")}, R"({"role":5,"content":5})")); },
       expect(R"([{"role":"assistant","content":"a"}],"max_tokens":1024)")},
      {"kept content that reads replaces blocks that could not convert",
       [](GatewayRequest& r) {
         // The foreign block, which on its own would be refused, is never converted because the
         // kept content replaces it.
         r.messages.push_back(turn(Role::user, {foreign(R"({"type":"x"})")}, R"({"content":[{"type":"text","text":"k"}]})"));
       },
       expect(R"([{"role":"user","content":[{"type":"text","text":"k"}]}],"max_tokens":1024)")},
      {"the provider's namespace overrides in place; openai_compat is never read",
       [](GatewayRequest& r) {
         // With provider acme, acme's "k" overrides the anthropic value in place. openai_compat's
         // developer role and its "o" never reach the body.
         r.messages.push_back(turn(Role::user, {text("a")}, R"({"role":"user","k":"anthropic"})"));
         r.messages.back().extensions.put("acme", parse_value(R"({"k":"acme"})"));
         r.messages.back().extensions.put("openai_compat", parse_value(R"({"role":"developer","o":1})"));
       },
       expect(R"([{"role":"user","content":"a","k":"acme"}],"max_tokens":1024)"), "acme"},
  });
}

TEST(RenderAnthropic, Settings) {
  // Builds a setup that puts the given JSON under the request-level anthropic namespace.
  auto kept = [](const char* json) {
    return [json](GatewayRequest& r) { r.extensions.put("anthropic", parse_value(json)); };
  };
  // Body prefix for a request with no turns, left open so each case appends its fields and the
  // closing brace.
  const std::string empty = R"({"model":"up","messages":[],"max_tokens":1024)";
  run({
      {"a kept system prompt replaces none; the rest of the kept fields in swap order", kept(R"({"system":"s","a":1,"b":2})"),
       empty + R"(,"system":"s","b":2,"a":1})"},
      {"a kept system prompt that does not read leaves the rendered one",
       [&](GatewayRequest& r) {
         // One plain system text renders as a string. The kept system prompt of 7 does not read,
         // so it leaves that rendered string in place.
         r.messages.push_back(turn(Role::system, {text("neutral")}));
         kept(R"({"system":7})")(r);
       },
       empty + R"(,"system":"neutral"})"},
      {"top_k is appended, and moves when system is taken out",
       [&](GatewayRequest& r) {
         r.sampling.top_k = 40;
         // top_k is appended to the kept fields to give system, a, top_k. Taking system out moves
         // top_k into its slot, hence system, top_k, a.
         kept(R"({"system":"x","a":1})")(r);
       },
       empty + R"(,"system":"x","top_k":40,"a":1})"},
      {"a kept top_k keeps its value",
       [&](GatewayRequest& r) {
         r.sampling.top_k = 40;
         // The kept top_k of 5 wins over the neutral 40.
         kept(R"({"top_k":5})")(r);
       },
       empty + R"(,"top_k":5})"},
      {"kept tools are sent as kept, even one that is no custom tool; the neutral ones are not rendered",
       [&](GatewayRequest& r) {
         r.tools.push_back(tool("null"));
         // The neutral tool has no schema, yet nothing is refused, because kept tools replace the
         // neutral list before it is examined.
         kept(R"({"tools":[{"name":"k"},{"name":"c","input_schema":{},"extra":1}]})")(r);
       },
       empty + R"(,"tools":[{"name":"k"},{"name":"c","input_schema":{},"extra":1}]})"},
      {"kept tools that are no list are dropped; a tool's extensions are not read",
       [&](GatewayRequest& r) {
         r.tools.push_back(tool("{}"));
         r.tools[0].description = "d";
         r.tools[0].strict = false;
         r.tools[0].cache = CacheHint{"5m"};
         r.tools[0].extensions.put("anthropic", parse_value(R"({"type":"custom"})"));
         // The kept tools are an object, not a list, so the neutral tool renders with its
         // description, strict false and ttl. The tool's own "custom" type stays out of the body.
         kept(R"({"tools":{"name":"k"}})")(r);
       },
       empty + R"(,"tools":[{"name":"f","description":"d","input_schema":{},"strict":false,)"
               R"("cache_control":{"type":"ephemeral","ttl":"5m"}}]})"},
      {"a tool without schema is refused after the conversation rendered",
       [](GatewayRequest& r) { r.tools.push_back(tool("null")); },
       refused("a tool with no arguments schema on the anthropic renderer")},
      {"stop texts; a kept list that is not all strings is dropped",
       [&](GatewayRequest& r) {
         r.sampling.stop = {"n1", "n2"};
         // The kept list holds the number 1, so it is dropped for the neutral ["n1","n2"].
         kept(R"({"stop_sequences":["a",1]})")(r);
       },
       empty + R"(,"stop_sequences":["n1","n2"]})"},
      {"a kept empty stop list is sent",
       [&](GatewayRequest& r) {
         r.sampling.stop = {"n"};
         // An empty kept list still reads as a list of strings, so it replaces the neutral stops.
         kept(R"({"stop_sequences":[]})")(r);
       },
       empty + R"(,"stop_sequences":[]})"},
      {"none stays none when parallel calls are off",
       [](GatewayRequest& r) {
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::None{}};
         // With parallel calls off, "none" gets no disable_parallel_tool_use flag.
         r.parallel_tool_calls = false;
       },
       empty + R"(,"tool_choice":{"type":"none"}})"},
      {"a named tool with parallel calls off",
       [](GatewayRequest& r) {
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::Function{"g"}};
         // A named tool does get the flag once parallel calls are off.
         r.parallel_tool_calls = false;
       },
       empty + R"(,"tool_choice":{"type":"tool","name":"g","disable_parallel_tool_use":true}})"},
      {"parallel calls off with no tools and no choice: no tool_choice",
       [](GatewayRequest& r) { r.parallel_tool_calls = false; }, empty + "}"},
      {"a kept tool choice without a string type is dropped for the neutral one",
       [&](GatewayRequest& r) {
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::Auto{}};
         // A kept choice whose type is not a string does not read, so the neutral auto is sent.
         kept(R"({"tool_choice":{"type":1}})")(r);
       },
       empty + R"(,"tool_choice":{"type":"auto"}})"},
      {"a kept tool choice that reads wins, undeclared type included",
       [&](GatewayRequest& r) {
         r.tool_choice = GatewayToolChoice{GatewayToolChoice::Auto{}};
         // Once its type is a string, the kept choice is sent whole, unknown type and extra keys
         // included.
         kept(R"({"tool_choice":{"type":"future","x":1}})")(r);
       },
       empty + R"(,"tool_choice":{"type":"future","x":1}})"},
      {"a budget with exclusion", [](GatewayRequest& r) { r.reasoning = ReasoningConfig{{}, 512u, {}, true}; },
       empty + R"(,"thinking":{"type":"enabled","budget_tokens":512,"display":"omitted"}})"},
      {"enabled with exclusion false is adaptive and summarized",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{{}, {}, true, false}; },
       empty + R"(,"thinking":{"type":"adaptive","display":"summarized"}})"},
      {"an effort travels in output_config only, the budget in thinking only",
       [](GatewayRequest& r) { r.reasoning = ReasoningConfig{"medium", 64u, {}, {}}; },
       empty + R"(,"thinking":{"type":"enabled","budget_tokens":64},"output_config":{"effort":"medium"}})"},
      {"a kept thinking setting that reads wins",
       [&](GatewayRequest& r) {
         r.reasoning = ReasoningConfig{{}, 512u, {}, {}};
         // The kept thinking object is sent whole, over the neutral budget of 512.
         kept(R"({"thinking":{"type":"disabled","why":1}})")(r);
       },
       empty + R"(,"thinking":{"type":"disabled","why":1}})"},
      {"a kept output_config that reads spares the json_object refusal",
       [&](GatewayRequest& r) {
         r.response_format = GatewayResponseFormat{GatewayResponseFormat::JsonObject{}};
         // A kept output_config replaces the rendered one, so the json_object format that would be
         // refused is never examined.
         kept(R"({"output_config":{"effort":"max"}})")(r);
       },
       empty + R"(,"output_config":{"effort":"max"}})"},
      {"a text response format asks for nothing",
       [](GatewayRequest& r) { r.response_format = GatewayResponseFormat{GatewayResponseFormat::Text{}}; }, empty + "}"},
      {"temperature, top_p and the stream flag come from the neutral request only",
       [&](GatewayRequest& r) {
         // The neutral temperature of 1.0 is written with its decimal point.
         r.sampling.temperature = 1.0;
         r.stream = true;
         kept(R"({"stream":false})")(r);
       },
       empty + R"(,"temperature":1.0,"stream":true,"stream":false})"},
  });
}

}  // namespace
}  // namespace norvane::gateway::anthropic

namespace norvane::gateway::anthropic {
namespace {

// The adapter reads the caller's request without the chat-completions copies of its fields, which this
// renderer never restores: every body and every refusal is what the fully kept request gives, for every
// provider namespace and ceiling.
TEST(RenderAnthropic, AdapterSkipsTheChatCompletionsCopiesAndRendersTheSame) {
  std::vector<std::string> texts;
  // Gathers every corpus file whose name starts with "request" alongside the hand-written bodies
  // below.
  for (const auto& entry : std::filesystem::directory_iterator(gateway::testing::corpus_dir())) {
    if (entry.path().filename().string().starts_with("request")) texts.push_back(gateway::testing::slurp(entry.path()));
  }
  // Holds a developer turn, a tool turn with list content, a tool call, a non-function tool,
  // parallel calls off, top_k, max_completion_tokens, a stop list and an undeclared "z".
  texts.push_back(R"({"model":"a","messages":[{"role":"developer","content":"x"},{"role":"tool","tool_call_id":"c",)"
                  R"("content":[{"type":"text","text":"r"}]},{"role":"assistant","content":null,"tool_calls":[)"
                  R"({"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]}],)"
                  R"("tools":[{"type":"web_search"},{"type":"function","function":{"name":"f","parameters":{}}}],)"
                  R"("parallel_tool_calls":false,"top_k":3,"max_completion_tokens":9,"stop":["a"],"z":{"k":1}})");
  // n of 2 and a seed reach the chat-completions refusal through both paths.
  texts.push_back(R"({"model":"a","messages":[{"role":"user","content":"hi"}],"n":2,"seed":1})");
  // A top-level caller key spelled like the namespace.
  texts.push_back(R"({"model":"a","messages":[{"role":"user","content":"hi"}],"anthropic":{"top_k":2}})");
  // Three bodies are hand-written, so more than three proves that at least one corpus file was
  // read.
  ASSERT_GT(texts.size(), 3u) << "the corpus holds requests";

  const ProtocolAdapter& adapter = adapter_for(protocol::anthropic::kProtocol);
  for (const auto& text : texts) {
    auto caller = protocol::openai_compat::CreateChatCompletionRequest::parse(text);
    ASSERT_TRUE(caller.ok()) << text;
    for (std::string_view provider : {"anthropic", "relay"}) {
      for (std::optional<std::uint32_t> ceiling : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(64)}) {
        // Built from a fresh clone each round, since the conversion takes its input by value and
        // the parsed caller is reused for every provider and ceiling.
        GatewayRequest full = openai_compat::request_from_wire(
            protocol::openai_compat::CreateChatCompletionRequest::clone(*caller), "claude-up");
        auto refusal = refuse_unmapped_openai_fields(full);
        // The refusal check runs first, as the adapter is expected to do. Only a request that
        // passes is rendered, with the same provider and ceiling.
        std::string expected = refusal ? rendered(full, ceiling, provider) : "refused: " + refusal.error().fmt();

        RenderMemo memo;
        // Only the provider, the upstream model "claude-up" and the ceiling are set here. Every
        // other field is null or empty.
        UpstreamTarget target{nullptr, "", nullptr, provider, "claude-up", ceiling, {}};
        // The adapter renders straight from the parsed caller, not from the neutral request built
        // above.
        auto out = adapter.render(*caller, target, memo);
        EXPECT_EQ(out ? out->text : "refused: " + out.error().fmt(), expected) << provider << " " << text;
        if (out) {
          // The stream flag the adapter reports must match the neutral request's.
          EXPECT_EQ(out->stream, full.stream) << text;
        }
      }
    }

    // UndeclaredOnly is the lighter conversion.
    GatewayRequest lean = openai_compat::request_from_wire(
        protocol::openai_compat::CreateChatCompletionRequest::clone(*caller), "claude-up",
        openai_compat::KeptCopies::UndeclaredOnly);
    // Under it no message or tool carries extensions. The equal bodies above show the renderer
    // needs none of those copies.
    for (const auto& m : lean.messages) EXPECT_TRUE(m.extensions.empty()) << text;
    for (const auto& t : lean.tools) EXPECT_TRUE(t.extensions.empty()) << text;
  }
}

}  // namespace
}  // namespace norvane::gateway::anthropic
