// Anthropic streams: the stream pump fed scripted body reads (no network, but for a coded body's end, which needs
// a transfer), the event translation, and what the caller's chunks look like at the end of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_provider_process.hpp"
#include "support/gateway_stream.hpp"
#include "support/gateway.hpp"
#include "support/gzip_body.hpp"
#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "base/limits.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::gateway::anthropic {
namespace {

using runtime::BodyRead;
using gateway::testing::parse_value;

// The provider name handed to each pump and translation; it is the name the expected error texts
// show.
constexpr std::string_view kProvider = "anthropic";

// A read of body bytes, with no error.
BodyRead bytes(std::string b) { return {BodyRead::Kind::Bytes, std::move(b), {}}; }
// The end of the body, with no bytes and no error.
BodyRead body_end() { return {BodyRead::Kind::End, {}, {}}; }

// One server-sent event as Anthropic frames it: the event name and one data line.
std::string sse(std::string_view data) {
  // The event line's name copies the data's "type", or "x" when there is none or it is not a
  // string.
  auto v = parse_value(data);
  const auto* type = v.get("type");
  return "event: " + (type && type->is_string() ? type->as_string() : std::string("x")) + "\ndata: " +
         std::string(data) + "\n\n";
}

// message_start with 10 input and 50 cache-read tokens, which later sum to a prompt count of 60.
const std::string kStart =
    sse(R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],)"
        R"("model":"claude-x","stop_reason":null,"stop_sequence":null,)"
        R"("usage":{"input_tokens":10,"cache_read_input_tokens":50,"output_tokens":1}}})");
const std::string kTextStart = sse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
const std::string kHel = sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})");
// A whole text block at index 0: start, "Hel", "lo", stop.
const std::string kTextBlock = kTextStart + kHel +
                               sse(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})") +
                               sse(R"({"type":"content_block_stop","index":0})");
// The finishing message_delta: end_turn with 5 output tokens.
const std::string kDelta =
    sse(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":5}})");
const std::string kStop = sse(R"({"type":"message_stop"})");

// The fragments of one choice, comma-joined; a tool call reads index:id:type:name:arguments with
// "-" for each absent part, and a fragment the neutral model does not name prints as its JSON.
std::string fragments_of(const GatewayChunkChoice& c) {
  std::string out;
  for (const auto& f : c.delta.fragments) {
    if (!out.empty()) out += ",";
    std::visit(Overloaded{[&](const DeltaFragment::Text& t) { out += "text:" + t.text; },
                          [&](const DeltaFragment::Reasoning& r) { out += "reasoning:" + r.text + "@" + r.provenance; },
                          [&](const DeltaFragment::ToolCall& t) {
                            out += "call:" + std::to_string(t.index) + ":" + t.id.value_or("-") + ":" +
                                   t.call_type.value_or("-") + ":" + t.name.value_or("-") + ":" + t.arguments.value_or("-");
                          },
                          [&](const DeltaFragment::Foreign& v) { out += json::to_string(v.value); }},
               f.value);
  }
  return out;
}

// Like `kept` in the reply tests, but an empty store is "" before any lookup.
std::string kept_of(const Extensions& e) {
  if (e.empty()) return "";
  const auto* v = e.find("anthropic");
  return v && e.size() == 1 ? json::to_string(*v) : "unexpected namespaces";
}

// A neutral chunk in one line: its name, each choice (role, fragments, finish, kept keys), usage, kept keys.
std::string summary(const GatewayChunk& c) {
  // Starts with id/model, so a chunk made before any message_start begins "/".
  std::string out = c.id + "/" + c.model;
  for (const auto& choice : c.choices) {
    out += " [";
    if (choice.delta.role) out += std::string(role_text(*choice.delta.role)) + " ";
    out += fragments_of(choice);
    if (choice.finish_reason) out += " finish:" + choice.finish_reason->text;
    if (!choice.delta.extensions.empty()) out += " delta" + kept_of(choice.delta.extensions);
    if (!choice.extensions.empty()) out += " choice" + kept_of(choice.extensions);
    out += "]";
  }
  if (c.usage) {
    auto n = [](const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    out += " usage:" + n(c.usage->input_tokens) + "/" + n(c.usage->output_tokens) + "/" + n(c.usage->total_tokens) +
           "/read " + n(c.usage->cache_read_tokens) + "/write " + n(c.usage->cache_write_tokens);
  }
  if (!c.extensions.empty()) out += " " + kept_of(c.extensions);
  return out;
}

// Feeds `reads` to the pump as the transfer would.
void feed(SsePump& pump, std::vector<BodyRead> reads) {
  for (auto& read : reads) {
    switch (read.kind) {
      case BodyRead::Kind::Bytes:
        pump.on_bytes(read.bytes);
        break;
      case BodyRead::Kind::End:
        pump.on_end();
        break;
      case BodyRead::Kind::Failed:
        pump.on_failure(read.error);
        break;
      case BodyRead::Kind::Stalled:
        break;
    }
  }
}

// The pump fed `reads`, then read `calls` times. Each read's outcome.
std::vector<std::string> drive(std::vector<BodyRead> reads, int calls, bool include_usage = false) {
  auto pump = gateway::testing::describing_pump(protocol::anthropic::kProtocol, runtime::HttpBody{}, kProvider, summary,
                                                include_usage);
  feed(*pump, std::move(reads));
  std::vector<std::string> out;
  for (int i = 0; i < calls; ++i) {
    auto item = pump->try_next();
    if (!item) {
      out.push_back("waiting for the body");
      break;
    }
    out.push_back(gateway::testing::describe_item(*item));
  }
  return out;
}

// The whole event list is read as one body, then rendered through the chat-completions chunk
// writer with usage asked for.
TEST(AnthropicStream, WholeStreamAsTheCallerSeesIt) {
  const std::string body =
      kStart + sse(R"({"type":"ping"})") + kTextBlock +
      sse(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"f","input":{}}})") +
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"q\":"}})") +
      sse(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"1}"}})") +
      sse(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"g","input":{}}})") +
      sse(R"({"type":"content_block_start","index":3,"content_block":{"type":"thinking","thinking":""}})") +
      sse(R"({"type":"content_block_delta","index":3,"delta":{"type":"thinking_delta","thinking":"hm"}})") +
      sse(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":9}})") + kStop;
  // Shared across every chunk through the capture, so tool-call numbering carries from one chunk
  // to the next: Anthropic blocks 1 and 2 become tool calls 0 and 1.
  auto render = std::make_shared<openai_compat::StreamRenderState>();
  auto pump = gateway::testing::describing_pump(
      protocol::anthropic::kProtocol, runtime::HttpBody{}, kProvider,
      [render](const GatewayChunk& c) {
        return protocol::openai_compat::CreateChatCompletionStreamResponse::write_json(
            openai_compat::chunk_to_wire(c, kProvider, *render));
      },
      true);
  feed(*pump, {bytes(body), body_end()});
  std::vector<std::string> seen;
  for (;;) {
    auto item = pump->try_next();
    // With the whole body fed before the first call, no call may wait.
    ASSERT_TRUE(item) << "every chunk is decoded as the bytes arrive";
    ASSERT_TRUE(item->ok()) << item->error().fmt();
    // An ok item holding nothing marks the stream's end.
    if (!**item) break;
    seen.push_back(***item);
  }
  auto chunk = [](std::string_view choices, std::string_view tail = "") {
    return std::string(R"({"id":"msg_1","choices":[)") + std::string(choices) +
           R"(],"created":0,"model":"claude-x","object":"chat.completion.chunk")" + std::string(tail) + "}";
  };
  auto delta = [&](std::string_view d, std::string_view finish = "null") {
    return chunk(std::string(R"({"delta":)") + std::string(d) + R"(,"finish_reason":)" + std::string(finish) +
                 R"(,"index":0})");
  };
  // The ping and block stops give no chunk, each block start gives a delta of its own, tool_use
  // maps to "tool_calls", and usage comes alone after the finish: prompt 60 = 10 + 50 read,
  // completion 9 from the message_delta, total 69.
  const std::vector<std::string> expected = {
      delta(R"({"role":"assistant"})"),
      delta(R"({"content":""})"),
      delta(R"({"content":"Hel"})"),
      delta(R"({"content":"lo"})"),
      delta(R"({"tool_calls":[{"index":0,"id":"t1","function":{"name":"f"},"type":"function"}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"q\":"}}]})"),
      delta(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"),
      delta(R"({"tool_calls":[{"index":1,"id":"t2","function":{"name":"g"},"type":"function"}]})"),
      delta(R"({"reasoning_content":""})"),
      delta(R"({"reasoning_content":"hm"})"),
      delta("{}", R"("tool_calls")"),
      chunk("", R"(,"usage":{"completion_tokens":9,"prompt_tokens":60,"total_tokens":69,)"
                R"("prompt_tokens_details":{"cached_tokens":50}})"),
  };
  EXPECT_EQ(seen, expected);
  // After the end, further reads keep giving the end.
  EXPECT_EQ(gateway::testing::describe_item(*pump->try_next()), "end") << "the end, for ever";
}

TEST(AnthropicStream, EndingsAndFailures) {
  const std::string truncated = "error:7:anthropic ended the stream before it was complete";
  // The start of the chunk message_start makes: its role and the whole event kept at the top.
  const std::string role = "msg_1/claude-x [assistant ]" + std::string(" {\"message\":");
  struct Case {
    const char* what;
    std::vector<BodyRead> reads;
    // Each outcome is compared as a prefix, so only its start has to be given.
    std::vector<std::string> outcomes;  // the first `outcomes.size()` calls; a chunk by its summary's start
    bool include_usage = false;
  };
  const std::string hello = "msg_1/claude-x [text:Hel delta{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hel\"}}]";
  // Outcomes are in read order, and calls past the end keep reading "end"; a body that stops
  // without message_stop gives the truncation error once, even when the last event still decodes;
  // an error event ends the stream, so a message_stop after it is never seen; the second
  // message_stop in the usage case is never read.
  const std::vector<Case> cases = {
      {"message_stop without usage ends the stream in the call that reads it, never truncated",
       {bytes(kDelta + kStop), body_end()},
       {"/ [ finish:end_turn choice{\"stop_sequence\":null}] {\"usage\":{\"output_tokens\":5}}", "end", "end"}},
      {"with include_usage the usage chunk comes last; message_start's prompt counts fill it in",
       {bytes(kStart), bytes(kDelta + kStop + kStop)},
       {role, "msg_1/claude-x [ finish:end_turn choice{\"stop_sequence\":null}] {\"usage\":{\"output_tokens\":5}}",
        "msg_1/claude-x usage:60/5/65/read 50/write -", "end"},
       true},
      {"a body ending after a delta: the delta, then truncation once, then the end",
       {bytes(kStart + kTextStart + kHel), body_end()},
       {role, "msg_1/claude-x [text: delta{\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}]", hello,
        truncated, "end"}},
      {"an event without its closing blank line still counts at the end of the body",
       {bytes(kDelta.substr(0, kDelta.size() - 1)), body_end()},
       {"/ [ finish:end_turn choice{\"stop_sequence\":null}] {\"usage\":{\"output_tokens\":5}}", truncated, "end"}},
      {"a last data line without a line break is never read",
       {bytes("data: {\"type\":\"message_stop\"}"), body_end()}, {truncated, "end"}},
      {"an event split anywhere, even inside a two-byte character, reads whole",
       {bytes("data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3"),
        bytes("\xA9\"}}\n"), bytes("\n")},
       {"/ [text:\xC3\xA9 delta{\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"\xC3\xA9\"}}]"}},
      {"pings and block stops give no chunk; reading goes on",
       {bytes(sse(R"({"type":"ping"})") + sse(R"({"type":"content_block_stop","index":0})")), bytes(kStop)},
       {"end"}},
      {"an error event is classified like an error body with status 200, then the stream ends",
       {bytes(sse(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_9"})") +
              kStop)},
       {"error:14:anthropic returned HTTP 200: Overloaded", "end"}},
      {"an error type the classifier does not know is UpstreamOther",
       {bytes(sse(R"({"type":"error","error":{"type":"teapot_error","message":"short and stout"}})"))},
       {"error:22:anthropic returned HTTP 200: short and stout", "end"}},
      {"an error event that does not read is a decode failure",
       {bytes(sse(R"({"type":"error","error":{"type":"api_error"}})"))},
       {"error:6:could not decode anthropic response: missing field `message`", "end"}},
      {"data that is no JSON", {bytes("data: {\"type\":\n\n")},
       {"error:6:could not decode anthropic response: EOF while parsing a value at line 1 column 8", "end"}},
      {"a byte that is never UTF-8", {bytes("data: {}\xFF\n")},
       {"error:6:could not decode anthropic response: invalid utf-8 sequence of 1 bytes from index 8", "end"}},
      {"a body read that fails", {bytes(kStart), BodyRead{BodyRead::Kind::Failed, {}, {"connection reset"}}},
       {role, "error:5:network error talking to anthropic: connection reset", "end"}},
      {"an event of an undeclared type is kept whole on a chunk with no choices",
       {bytes(sse(R"({"type":"message_later","x":[1]})"))},
       {R"(/ {"event":{"type":"message_later","x":[1]}})"}},
  };
  // A pump that waits early gives fewer outcomes than asked for, and the size check catches it.
  for (const auto& c : cases) {
    auto got = drive(c.reads, static_cast<int>(c.outcomes.size()), c.include_usage);
    ASSERT_EQ(got.size(), c.outcomes.size()) << c.what;
    for (std::size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(got[i].starts_with(c.outcomes[i])) << c.what << "\n call " << i << ": " << got[i];
  }
}

// One state is carried across all steps, so the steps depend on their order.
TEST(AnthropicStream, TranslationKeepsWhatTheNeutralModelDoesNotName) {
  struct Step {
    const char* event;
    const char* chunk;  // the summary, or "none"
  };
  // A delta before message_start has no id or model; a role of "model" becomes user and is kept on
  // the delta; block kinds and delta kinds the neutral model does not name become foreign
  // fragments; a null stop_reason gives no finish but is kept on the choice; the first
  // message_stop emits usage 7/7/14, with input 3 + 4 written, output 7 from the latest delta, and
  // total 14, and a second message_stop emits nothing.
  const Step steps[] = {
      {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"early"}})",
       R"(/ [text:early delta{"index":0,"delta":{"type":"text_delta","text":"early"}}])"},
      {R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":2}})",
       R"(/ [ finish:max_tokens] {"usage":{"output_tokens":2}})"},
      {R"({"type":"message_start","message":{"id":"m","type":"message","role":"model","content":[],"model":"c",)"
       R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":0,)"
       R"("cache_creation_input_tokens":4,"cache_read_input_tokens":null}},"trace":1})",
       R"(m/c [user  delta{"role":"model"}] {"message":{"id":"m","type":"message","role":"model","content":[],)"
       R"("model":"c","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":3,"output_tokens":0,)"
       R"("cache_creation_input_tokens":4,"cache_read_input_tokens":null}},"trace":1})"},
      {R"({"type":"content_block_start","index":4,"content_block":{"type":"image","source":{"type":"url","url":"u"}},"z":0})",
       R"(m/c [{"type":"image","source":{"type":"url","url":"u"}} delta{"index":4,"content_block":)"
       R"({"type":"image","source":{"type":"url","url":"u"}},"z":0}])"},
      {R"({"type":"content_block_delta","index":5,"delta":{"type":"signature_delta","signature":"s"}})",
       R"(m/c [{"type":"signature_delta","signature":"s"} delta{"index":5,"delta":{"type":"signature_delta","signature":"s"}}])"},
      {R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":"##","why":1},)"
       R"("usage":{"output_tokens":6,"input_tokens":null,"cache_read_input_tokens":2,"extra":true},"e":2})",
       R"(m/c [ choice{"stop_reason":null,"stop_sequence":"##","why":1}] )"
       R"({"usage":{"output_tokens":6,"input_tokens":null,"cache_read_input_tokens":2,"extra":true},"e":2})"},
      {R"({"type":"message_delta","delta":{},"usage":{"output_tokens":7}})", R"(m/c [] {"usage":{"output_tokens":7}})"},
      {R"({"type":"message_stop","x":1})", "m/c usage:7/7/14/read -/write 4"},
      {R"({"type":"message_stop"})", "none"},
  };
  // Asked for usage, so message_stop emits the collected counts as a chunk of their own.
  AnthropicStreamState state;
  state.include_usage = true;
  for (const Step& s : steps) {
    bool finished = false;
    // `finished` is filled by the parse but not checked here; each step is translated on its own.
    auto event = protocol::anthropic::MessageStreamEvent::parse(s.event, kProvider, finished);
    ASSERT_TRUE(event.ok()) << s.event;
    auto chunk = chunk_from_anthropic_event(state, std::move(*event));
    EXPECT_EQ(chunk ? summary(*chunk) : "none", s.chunk) << s.event;
  }
  // A message_delta before any message_start counts its own numbers only: no input, no total.
  AnthropicStreamState fresh;
  fresh.include_usage = true;
  bool finished = false;
  auto delta = protocol::anthropic::MessageStreamEvent::parse(
      R"({"type":"message_delta","delta":{},"usage":{"output_tokens":5,"cache_creation_input_tokens":1}})", kProvider,
      finished);
  ASSERT_TRUE(delta.ok());
  chunk_from_anthropic_event(fresh, std::move(*delta));
  ASSERT_TRUE(fresh.pending_usage);
  EXPECT_FALSE(fresh.pending_usage->input_tokens);
  EXPECT_FALSE(fresh.pending_usage->total_tokens);
  // The cache write still counts even with no input count to add it to.
  EXPECT_EQ(fresh.pending_usage->cache_write_tokens, 1u);
}

// Over a gzip body, `message_stop` ends the stream as [DONE] does: at once when the member has ended with it,
// and cleanly when the transport fails before the member's end comes.
TEST(AnthropicStream, MessageStopEndsACodedStreamOnceItsCodingHasEnded) {
  using namespace std::chrono_literals;
  // The same complete event stream as the uncoded cases, ending in message_stop.
  const std::string body = kStart + kTextBlock + kDelta + kStop;
  // One gzip member of the body; `whole()` is the full member and `flushed` is the part sent
  // before the member's end.
  const auto member = norvane::testing::gzip_member(body);
  // What the same events make uncoded and whole, up to the end.
  std::vector<std::string> expected = drive({bytes(body), body_end()}, 20);
  // Cut just after the first "end", so the list matches a stream read until it ends.
  expected.resize(std::find(expected.begin(), expected.end(), "end") - expected.begin() + 1);
  struct Case {
    const char* name;
    std::string pieces;
  };
  // The first keeps the connection open after the whole member, so the stream must end on
  // message_stop and not on the connection; the second resets before the member's end, and the
  // reads must still match the clean outcome and not a network error.
  const std::vector<Case> cases = {
      {"the member whole, the connection held", R"({"hex": ")" + norvane::testing::hex(member.whole()) +
                                                    R"("}, {"stall": true})"},
      {"the member's end not sent, the connection reset", R"({"hex": ")" + norvane::testing::hex(member.flushed) +
                                                              R"("}, {"reset": true})"},
  };
  auto client = norvane::testing::test_http_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = norvane::testing::FakeProvider::get();
    // The fake provider streams the pieces as a gzip-coded event stream, so the pump reads through
    // the real decoding transfer.
    fake.script("/v1/messages", R"({"headers": [["content-type", "text/event-stream"], ["content-encoding", "gzip"]],)"
                                R"( "pieces": [)" + c.pieces + "]}");
    runtime::HttpRequest request;
    request.method = "POST";
    request.url = fake.url("/v1/messages");
    request.body = "{}";
    auto response = runtime::block_on(client.send(std::move(request)));
    ASSERT_TRUE(response.ok()) << response.error().message;
    auto pump = gateway::testing::describing_pump(protocol::anthropic::kProtocol, std::move(response->body), kProvider,
                                                  summary);
    std::vector<std::string> reads;
    runtime::Clock::time_point last_chunk;
    for (;;) {
      // Awaits each read, so a read that waits for the coding's end would show up as time against
      // the bound below.
      reads.push_back(gateway::testing::describe_item(runtime::block_on(pump->next())));
      if (reads.back() == "end" || reads.back().starts_with("error")) break;
      // Taken after every chunk but the last read, so the bound measures only the gap between the
      // last chunk and the end.
      last_chunk = runtime::Clock::now();
    }
    // A loose bound, far from the few milliseconds either takes: never the wait for a coding's end.
    EXPECT_LT(runtime::Clock::now() - last_chunk, limits::kMaxWaitAfterStreamEnd);
    EXPECT_EQ(reads, expected);
  }
}

}  // namespace
}  // namespace norvane::gateway::anthropic
