// Chat-completions streams through the stream pump, against byte scripts served by the loopback fake provider.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/fake_provider_process.hpp"
#include "support/gateway_stream.hpp"
#include "support/gzip_body.hpp"
#include "base/limits.hpp"
#include "gateway/types/overloaded.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::gateway::openai_compat {
namespace {

using norvane::testing::FakeProvider;
using norvane::testing::GzipMember;
using norvane::testing::hex;

constexpr std::string_view kProvider = "fakeai";

std::string chunk_json(std::string_view content) {
  return std::string(R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{"index":0,"delta":{"content":")") +
         std::string(content) + R"("}}]})";
}

runtime::HttpClient make_client() { return norvane::testing::test_http_client(); }

// A chunk as "chunk:<content of its first fragment>".
std::string content_of(const GatewayChunk& chunk) {
  const auto& fragments = chunk.choices.at(0).delta.fragments;
  auto* text = fragments.empty() ? nullptr : fragments[0].get<DeltaFragment::Text>();
  return "chunk:" + (text ? text->text : std::string("?"));
}

// Opens a stream over whatever the fake provider was scripted to send for this path. The client must outlive
// the stream.
std::shared_ptr<SsePump> open(const runtime::HttpClient& client, std::string_view reply_script,
                        std::optional<std::uint64_t> stall_secs = std::nullopt) {
  auto& fake = FakeProvider::get();
  fake.script("/v1/chat/completions", reply_script);
  runtime::HttpRequest request;
  request.method = "POST";
  request.url = fake.url("/v1/chat/completions");
  request.body = "{}";
  auto response = runtime::block_on(client.send(std::move(request)));
  EXPECT_TRUE(response.ok());
  EXPECT_EQ(response->status, 200);
  return testing::describing_pump(protocol::openai_compat::kProtocol, std::move(response->body), kProvider, content_of, false,
                                  stall_secs);
}

// Each read as text: "chunk:<content>", "end", or "error:<kind number>:<message>".
std::vector<std::string> drain(const std::shared_ptr<SsePump>& stream, int reads) {
  std::vector<std::string> out;
  for (int i = 0; i < reads; ++i) out.push_back(testing::describe_item(runtime::block_on(stream->next())));
  return out;
}

std::string sse_event(std::string_view data) { return "data: " + std::string(data) + "\n\n"; }

std::string escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    if (c == '\n') out += "\\n";
    else out.push_back(c);
  }
  return out;
}

TEST(ChatCompletionsStream, EndsAndTruncations) {
  const std::string truncated = "error:7:fakeai ended the stream before it was complete";
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"two chunks, then [DONE]: the end, every time",
       R"({"sse": [")" + escaped(chunk_json("a")) + R"(", ")" + escaped(chunk_json("b")) + R"(", "[DONE]"]})",
       {"chunk:a", "chunk:b", "end", "end"}},
      {"a chunk then the end of the body is truncated once",
       R"({"sse": [")" + escaped(chunk_json("a")) + R"("]})", {"chunk:a", truncated, "end"}},
      {"the sentinel on a last line without a line feed is never read",
       R"({"body": ")" + escaped(sse_event(chunk_json("a")) + "data: [DONE]") + R"("})",
       {"chunk:a", truncated, "end"}},
      {"the sentinel with a line feed but no blank line ends cleanly",
       R"({"body": ")" + escaped(sse_event(chunk_json("a")) + "data: [DONE]\n") + R"("})", {"chunk:a", "end", "end"}},
      {"a last event without its blank line is still delivered, then truncated",
       R"({"body": ")" + escaped("data: " + chunk_json("a") + "\n") + R"("})", {"chunk:a", truncated, "end"}},
      {"the first event is [DONE]: the end at once", R"({"sse": ["[DONE]"]})", {"end", "end"}},
      {"keep-alives and events without data yield nothing",
       R"({"sse": [{"comment": "ping"}, {"event": "noop"}, ")" + escaped(chunk_json("a")) + R"(", "[DONE]"]})",
       {"chunk:a", "end"}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto stream = open(client, c.script);
    EXPECT_EQ(drain(stream, static_cast<int>(c.reads.size())), c.reads) << c.what;
  }
}

TEST(ChatCompletionsStream, DecodeFailures) {
  struct Case {
    const char* what;
    std::string script;
    std::vector<std::string> reads;
  };
  const std::vector<Case> cases = {
      {"data that is not JSON: the reader's message and position, then the end",
       R"({"sse": ["{oops"]})", {"error:6:could not decode fakeai response: key must be a string at line 1 column 2", "end"}},
      {"data that is not an object",
       R"({"sse": ["[1]"]})",
       {"error:6:could not decode fakeai response: invalid type: sequence, expected struct CreateChatCompletionStreamResponse at line 1 column 1", "end"}},
      {"trailing characters after the object",
       R"({"sse": [")" + escaped(chunk_json("a") + " x") + R"("]})",
       {"error:6:could not decode fakeai response: trailing characters at line 1 column " +
            std::to_string(chunk_json("a").size() + 2),
        "end"}},
      {"0xFF in a line is a UTF-8 error at its position in the line",
       // "data: ab" then 0xFF then "\n\n"
       R"({"body_hex": "646174613a206162ff0a0a"})",
       {"error:6:could not decode fakeai response: invalid utf-8 sequence of 1 bytes from index 8", "end"}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto stream = open(client, c.script);
    EXPECT_EQ(drain(stream, static_cast<int>(c.reads.size())), c.reads) << c.what;
  }
}

TEST(ChatCompletionsStream, BodyArrivingInPieces) {
  // "é" (c3 a9) split across two reads, and a reset after the first event.
  std::string head = "data: " + chunk_json("caf");
  head.erase(head.size() - 5);  // up to and including `caf`
  std::string tail = R"("}}]})" "\n\n";
  auto client = make_client();
  auto stream = open(client, R"({"pieces": [{"text": ")" + escaped(head) + R"("}, {"hex": "c3"}, {"sleep": 0.1}, {"hex": "a9"},)"
                     R"( {"sleep": 0.1}, {"text": ")" + escaped(tail) + R"("}, {"sleep": 0.1}, {"reset": true}]})");
  auto reads = drain(stream, 3);
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0], "chunk:caf\xc3\xa9");
  EXPECT_TRUE(reads[1].starts_with("error:5:network error talking to fakeai: ")) << reads[1];
  EXPECT_EQ(reads[2], "end");
}

TEST(ChatCompletionsStream, StallLimits) {
  struct Case {
    const char* what;
    std::string script;
    std::optional<std::uint64_t> stall_secs;
    std::vector<std::string> reads;
  };
  const std::string ping = R"({"text": ":ping\n\n"}, {"sleep": 0.4})";
  const std::vector<Case> cases = {
      {"keep-alive comments inside the limit never stall",
       R"({"pieces": [)" + ping + "," + ping + "," + ping + R"(, {"text": ")" + escaped(sse_event(chunk_json("a"))) +
           R"("}, {"text": "data: [DONE]\n\n"}]})",
       1, {"chunk:a", "end"}},
      {"silence longer than the limit stalls, then the end",
       R"({"pieces": [{"text": ")" + escaped(sse_event(chunk_json("a"))) + R"("}, {"stall": true}]})", 1,
       {"chunk:a", "error:8:fakeai sent nothing for 1s", "end"}},
      {"a limit of zero stalls on the first read that is not ready",
       R"({"pieces": [{"sleep": 0.2}, {"text": ")" + escaped(sse_event(chunk_json("a"))) + R"("}]})", 0,
       {"error:8:fakeai sent nothing for 0s", "end"}},
      {"no limit waits for slow bytes",
       R"({"pieces": [{"sleep": 0.3}, {"text": ")" + escaped(sse_event(chunk_json("a"))) + R"(data: [DONE]\n\n"}]})",
       std::nullopt, {"chunk:a", "end"}},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    auto stream = open(client, c.script, c.stall_secs);
    EXPECT_EQ(drain(stream, static_cast<int>(c.reads.size())), c.reads) << c.what;
  }
}

// A stream ends when its [DONE] is read and every coding has reached its end: at once. A coding not at its end
// then is waited for only briefly, and whatever the transport does after [DONE] (ends the body with its member
// cut, closes without the chunked terminator, resets, holds it open, past the attempt's timeout too) the stream
// ends as an uncoded one does; only bytes that arrive can still show the coding corrupt.
TEST(ChatCompletionsStream, AStreamEndsAtItsDoneWhateverTheTransportDoesAfter) {
  const std::string events =
      sse_event(chunk_json("a")) + sse_event(chunk_json("b")) + sse_event(chunk_json("c")) + sse_event("[DONE]");
  const GzipMember member = norvane::testing::gzip_member(events);
  std::string bad_rest = member.rest;
  bad_rest[bad_rest.size() - 8] ^= 0x5A;  // its checksum
  struct Body {
    const char* name;
    bool coded;
    std::string pieces;  // the fake's pieces of the body, up to what its transport then does
    bool at_end;         // every coding has reached its end with [DONE]
  };
  const std::vector<Body> bodies = {
      {"uncoded", false, R"({"text": ")" + escaped(events) + R"("})", true},
      {"gzip, its member whole", true, R"({"hex": ")" + hex(member.whole()) + R"("})", true},
      {"gzip, its member's end never sent", true, R"({"hex": ")" + hex(member.flushed) + R"("})", false},
      {"gzip, its member's end sent a little later", true,
       R"({"hex": ")" + hex(member.flushed) + R"("}, {"sleep": 0.05}, {"hex": ")" + hex(member.rest) + R"("})", false},
  };
  struct Transport {
    const char* name;
    const char* piece;  // the last piece, or none: the chunked terminator
    bool fails;         // the transfer fails at once
    std::chrono::milliseconds timeout;
  };
  using namespace std::chrono_literals;
  const std::vector<Transport> transports = {
      {"the chunked terminator", nullptr, false, 20s},
      {"closed without the chunked terminator", R"({"close": true})", true, 20s},
      {"reset", R"({"reset": true})", true, 20s},
      {"held open", R"({"stall": true})", false, 20s},
      {"held past the attempt's timeout", R"({"stall": true})", false, 1s},
  };
  const std::vector<std::string> whole_stream = {"chunk:a", "chunk:b", "chunk:c", "end", "end"};
  for (const auto& body : bodies) {
    for (const auto& transport : transports) {
      SCOPED_TRACE(std::string(body.name) + ", " + transport.name);
      std::string script = R"({"headers": [["content-type", "text/event-stream"])";
      if (body.coded) script += R"(, ["content-encoding", "gzip"])";
      script += R"(], "pieces": [)" + body.pieces;
      if (transport.piece) script += std::string(", ") + transport.piece;
      script += "]}";
      auto client = norvane::testing::test_http_client(transport.timeout);
      auto stream = open(client, script);
      std::vector<std::string> reads;
      std::vector<runtime::Clock::time_point> read_at;
      for (std::size_t i = 0; i < whole_stream.size(); ++i) {
        reads.push_back(testing::describe_item(runtime::block_on(stream->next())));
        read_at.push_back(runtime::Clock::now());
      }
      EXPECT_EQ(reads, whole_stream);
      // Loose bounds on the time from the last chunk to the end, far from what each path takes: a stream whose
      // codings have ended, or whose transport fails, ends at once (a few milliseconds), never after the wait for
      // the rest; any other within a bound that only a hang would pass.
      const auto last_chunk_to_end = read_at[3] - read_at[2];
      if (body.at_end || transport.fails) {
        EXPECT_LT(last_chunk_to_end, limits::kMaxWaitAfterStreamEnd);
      } else {
        EXPECT_LT(last_chunk_to_end, 10s);
      }
    }
  }
  // A corrupt end that arrives within the wait is still reported.
  auto client = make_client();
  auto stream = open(client, R"({"headers": [["content-type", "text/event-stream"], ["content-encoding", "gzip"]],)"
                             R"( "pieces": [{"hex": ")" + hex(member.flushed) + R"("}, {"sleep": 0.05}, {"hex": ")" +
                                 hex(bad_rest) + R"("}, {"stall": true}]})");
  EXPECT_EQ(drain(stream, 5),
            (std::vector<std::string>{"chunk:a", "chunk:b", "chunk:c",
                                      "error:6:could not decode fakeai response: the body's content-encoding `gzip` "
                                      "failed to decode: incorrect data check",
                                      "end"}));
}

}  // namespace
}  // namespace norvane::gateway::openai_compat
