// The JSON-text entry points: request text in; reply text, chunk texts, or the OpenAiError text of a failure
// out, against the loopback fake provider.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/chat_stream_state.hpp"
#include "core/client.hpp"
#include "core/json_entry.hpp"
#include "support/fake_provider_process.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

using norvane::testing::FakeProvider;

// The fake's script and request log key on this path; the roster's base_url is the fake's
// "/entry", so a chat-completions call to fake_one arrives here.
constexpr const char* kPath = "/entry/chat/completions";

// A roster with one OpenAI-compatible provider on the fake.
class JsonEntryTest : public ::testing::Test {
 protected:
  // Each case writes a fresh roster naming one provider, fake_one, whose only model fake_one/m
  // maps to the upstream name upstream-m and allows both the whole-reply and the stream API. It
  // then builds the client from a JSON config that points at that file.
  void SetUp() override {
    fake_ = &FakeProvider::get();
    // One file per process: CTest runs the cases of this binary in parallel processes.
    roster_path_ = ::testing::TempDir() + "json_entry_roster_" + std::to_string(::getpid()) + ".yaml";
    // The temporary ofstream is flushed and closed at the end of this full expression, so the file
    // is complete before parse_client_config reads it.
    std::ofstream(roster_path_) << "providers:\n  fake_one:\n    base_url: " << fake_->url("/entry")
                                << "\n    auth: none\n    models:\n      fake_one/m:\n        model: upstream-m\n"
                                << "        supported_apis:\n"
                                << "          - {api: openai_compat_chat_completions}\n"
                                << "          - {api: openai_compat_chat_completions_stream}\n";
    auto c = parse_client_config("{\"specs_path\":\"" + roster_path_ + "\"}");
    // A failed config stops the case here; fmt() gives the error's text.
    ASSERT_TRUE(c.ok()) << c.error().fmt();
    client_ = *c;
  }
  // Removes this process's roster file; the return value of std::remove is not checked.
  void TearDown() override { std::remove(roster_path_.c_str()); }

  // Runs the whole-reply entry point to completion on the runtime: the outcome holds the reply's
  // JSON text, or an OpenAiError JSON text as its error.
  JsonOutcome<std::string> whole(std::string text) const {
    return runtime::block_on(json_chat_completions(client_, std::move(text)));
  }
  // On a failed opening this records a non-fatal failure and returns nullptr, so callers
  // ASSERT_TRUE on the pointer before reading.
  std::shared_ptr<ChatStreamState> open(std::string text = kStreamRequest) const {
    auto opened = runtime::block_on(json_open_stream(client_, std::move(text)));
    EXPECT_TRUE(opened.ok()) << opened.error();
    return opened.ok() ? *opened : nullptr;
  }

  // kStreamRequest differs only by "stream":true, which the whole-reply call rejects before
  // sending anything.
  static constexpr const char* kRequest = R"({"model":"fake_one/m","messages":[{"role":"user","content":"hi"}]})";
  static constexpr const char* kStreamRequest =
      R"({"model":"fake_one/m","messages":[{"role":"user","content":"hi"}],"stream":true})";

  FakeProvider* fake_ = nullptr;
  std::string roster_path_;
  std::shared_ptr<const Client> client_;
};

// One upstream chunk, and the chunk the caller gets for it: the same, under the caller's model key.
std::string upstream_chunk(const std::string& content) {
  // The upstream model name upstream-m is what the caller's chunk carries as fake_one/m instead.
  return R"({"id":"c","object":"chat.completion.chunk","created":1,"model":"upstream-m","choices":[{"index":0,"delta":{"content":")" +
         content + R"("},"finish_reason":null}]})";
}
// Written in the record's own member order.
std::string caller_chunk(const std::string& content) {
  // The expected chunk is compared byte for byte, so the member order here (id, choices, created,
  // model, object; and within a choice delta, finish_reason, index) is part of what is checked.
  return R"({"id":"c","choices":[{"delta":{"content":")" + content +
         R"("},"finish_reason":null,"index":0}],"created":1,"model":"fake_one/m","object":"chat.completion.chunk"})";
}

// A JSON string literal of `text`, for embedding an event in a reply script.
std::string quoted(const std::string& text) {
  // Escapes just newline, double quote and backslash, which covers the chunk and SSE texts built
  // here: a"b followed by a newline becomes "a\"b\n".
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '\n') {
      out += "\\n";
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

using ChunkOutcome = JsonOutcome<std::optional<std::string>>;

// A blocking read as the binding makes one: the chunk read, then delivered to its reader.
ChunkOutcome next_chunk(const std::shared_ptr<ChatStreamState>& state) {
  // The PendingChunk's deliver() hands over its outcome, an optional whose empty value means the
  // stream has ended.
  return runtime::block_on(json_read_chunk(state)).deliver();
}

// Renders each outcome as "error <text>", "chunk <text>" or "end", so a run of reads compares as
// one vector of strings.
std::string describe(const ChunkOutcome& outcome) {
  if (!outcome.ok()) return "error " + outcome.error();
  return *outcome ? "chunk " + **outcome : "end";
}

// Whitespace around the one object is accepted; anything else that is not exactly one request
// object fails as InvalidInput carrying the parser's message and position.
TEST(ParseChatRequest, OneObjectWithWhitespaceAround) {
  auto ok = parse_chat_request(" \n{\"model\":\"a/b\",\"messages\":[]}\t ");
  ASSERT_TRUE(ok.ok()) << ok.error().fmt();
  EXPECT_EQ(ok->model, "a/b");

  struct Case {
    const char* text;
    const char* error;
  };
  // The positions come from the parser: in the trailing-characters case the object is 29
  // characters long, a space is column 30, and the x is at column 31.
  for (const Case& c : {
           Case{"", "invalid input: EOF while parsing a value at line 1 column 0"},
           Case{"{", "invalid input: EOF while parsing an object at line 1 column 1"},
           Case{R"({"model":"a/b","messages":[]} x)", "invalid input: trailing characters at line 1 column 31"},
           Case{"[1]",
                "invalid input: invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column 1"},
       }) {
    auto out = parse_chat_request(c.text);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_EQ(out.error().kind(), ErrorKind::InvalidInput) << c.text;
    EXPECT_EQ(out.error().fmt(), c.error) << c.text;
  }
}

// The fake answers with model upstream-m-2024, but the caller's reply carries its own key
// fake_one/m, is laid out in the record's member order, and gains "refusal":null.
TEST_F(JsonEntryTest, WholeReplyIsTheReplyTextUnderTheCallersKey) {
  fake_->script(kPath,
                R"({"status":200,"body":"{\"id\":\"r1\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"upstream-m-2024\",\"choices\":[{\"index\":0,\"finish_reason\":\"stop\",\"message\":{\"role\":\"assistant\",\"content\":\"hello\"}}]}"})");
  auto out = whole(kRequest);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out,
            R"({"id":"r1","choices":[{"finish_reason":"stop","index":0,"message":{"content":"hello","refusal":null,)"
            R"("role":"assistant"}}],"created":1,"model":"fake_one/m","object":"chat.completion"})");
  // field(0, "body") is the first request the fake received: the caller's body with only the model
  // swapped for upstream-m.
  EXPECT_EQ(fake_->field(0, "body"), R"({"model":"upstream-m","messages":[{"role":"user","content":"hi"}]})");
}

// Every failure, whether it is found before sending or returned by the upstream, comes back as one
// JSON text with class, status, headers and an OpenAI-style error object. A retry-after header
// from the upstream is kept in headers.
TEST_F(JsonEntryTest, FailuresAreOpenAiErrorTexts) {
  struct Case {
    const char* what;
    const char* request;
    const char* reply;  // nullptr: nothing is sent
    const char* error;
  };
  for (const Case& c : {
           Case{"request text that is not JSON", "{", nullptr,
                R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: EOF while )"
                R"(parsing an object at line 1 column 1","type":"invalid_request_error","param":null,)"
                R"("code":"invalid_request"}})"},
           Case{"a stream asked of the whole-reply call",
                R"({"model":"fake_one/m","messages":[],"stream":true})", nullptr,
                R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid input: stream: true )"
                R"(asks for chunks; call chat_completions_stream","type":"invalid_request_error","param":null,)"
                R"("code":"invalid_request"}})"},
           Case{"an unknown model", R"({"model":"nobody/none","messages":[]})", nullptr,
                R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"invalid model string )"
                R"('nobody/none': no registered model spec","type":"invalid_request_error","param":null,)"
                R"("code":"invalid_request"}})"},
           Case{"the upstream's own error", kRequest,
                R"({"status":400,"body":"{\"error\":{\"message\":\"bad field\",\"type\":\"invalid_request_error\"}}"})",
                R"({"class":"bad_request","status":400,"headers":{},"error":{"message":"fake_one returned HTTP 400: )"
                R"(bad field","type":"invalid_request_error","param":null,"code":null}})"},
           Case{"a rate limit with its retry hint", kRequest,
                R"({"status":429,"headers":[["retry-after","7"]],"body":"{\"error\":{\"message\":\"slow down\"}}"})",
                R"({"class":"rate_limit","status":429,"headers":{"retry-after":"7"},"error":{"message":"fake_one )"
                R"(returned HTTP 429: slow down","type":"rate_limit_error","param":null,"code":"rate_limit_exceeded"}})"},
       }) {
    // reset clears the fake's request log between cases, so count() below sees only this case's
    // requests.
    fake_->reset();
    if (c.reply) fake_->script(kPath, c.reply);
    auto out = whole(c.request);
    // On an unexpected success the reply text is printed.
    ASSERT_FALSE(out.ok()) << c.what << ": " << *out;
    EXPECT_EQ(out.error(), c.error) << c.what;
    // Cases without a reply are rejected before any request goes out, so the fake sees none; every
    // case with a reply sees exactly one.
    EXPECT_EQ(fake_->count(), c.reply ? 1 : 0) << c.what;
  }
}

// A 503 at opening fails json_open_stream itself, as class internal_server with type server_error,
// before any chunk is read.
TEST_F(JsonEntryTest, StreamOpeningFailureIsItsErrorText) {
  fake_->script(kPath, R"({"status":503,"body":"{\"error\":{\"message\":\"overloaded\"}}"})");
  auto opened = runtime::block_on(json_open_stream(client_, kStreamRequest));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(),
            R"({"class":"internal_server","status":503,"headers":{},"error":{"message":"fake_one returned HTTP 503: )"
            R"(overloaded","type":"server_error","param":null,"code":"server_error"}})");
}

// Each entry of the script's sse list becomes one event, and "[DONE]" is the end marker. Reads
// past the end keep answering end rather than failing.
TEST_F(JsonEntryTest, StreamGivesItsChunksThenTheEndForEver) {
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + "," + quoted(upstream_chunk("y")) +
                           R"(,"[DONE]"]})");
  auto state = open();
  ASSERT_TRUE(state);
  std::vector<std::string> reads;
  // Four reads against two chunks and the end marker: the fourth read checks that the end repeats.
  for (int i = 0; i < 4; ++i) reads.push_back(describe(next_chunk(state)));
  EXPECT_EQ(reads, (std::vector<std::string>{"chunk " + caller_chunk("he"), "chunk " + caller_chunk("y"), "end",
                                             "end"}));
}

// A body that stops without [DONE] yields its chunks, then a single stream_truncated error with
// status 502, then end on every later read.
TEST_F(JsonEntryTest, StreamFailureIsOneErrorTextThenTheEnd) {
  // The body ends before the end marker.
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + "]}");
  auto state = open();
  ASSERT_TRUE(state);
  std::vector<std::string> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(describe(next_chunk(state)));
  EXPECT_EQ(reads, (std::vector<std::string>{"chunk " + caller_chunk("he"),
                                             R"(error {"class":"internal_server","status":502,"headers":{},"error":)"
                                             R"({"message":"fake_one ended the stream before it was complete",)"
                                             R"("type":"api_error","param":null,"code":"stream_truncated"}})",
                                             "end", "end"}));
}

// A PendingChunk dropped without deliver() gives its chunk back to the stream, so the next read
// gets "he" again and nothing is skipped.
TEST_F(JsonEntryTest, AReadChunkDroppedUndeliveredIsTheNextReadsAndHoldsOthersBackUntilThen) {
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + "," + quoted(upstream_chunk("y")) +
                           R"(,"[DONE]"]})");
  auto state = open();
  ASSERT_TRUE(state);
  {
    // Taking the chunk blocks until it is read, then keeps the stream's permit until the
    // PendingChunk goes away.
    PendingChunk taken = runtime::block_on(json_read_chunk(state));
    // While it is pending, the stream's permit is still held: no other read can overtake it.
    EXPECT_FALSE(json_try_next_chunk(*state));
  }  // dropped, as a cancelled awaitable read's is
  std::vector<std::string> reads;
  // Three reads: "he" again, then "y", then the end.
  for (int i = 0; i < 3; ++i) reads.push_back(describe(next_chunk(state)));
  EXPECT_EQ(reads, (std::vector<std::string>{"chunk " + caller_chunk("he"), "chunk " + caller_chunk("y"), "end"}));
}

// Shows the order of handoff: the held "he" goes to first, "y" to second, "z" to the holder that
// gave way, and the end to third.
TEST_F(JsonEntryTest, AHeldChunkHearsEachReadThatComesAndGivingWayLeavesItToTheNextInLine) {
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + "," + quoted(upstream_chunk("y")) + "," +
                           quoted(upstream_chunk("z")) + R"(,"[DONE]"]})");
  auto state = open();
  ASSERT_TRUE(state);
  PendingChunk held = runtime::block_on(json_read_chunk(state));
  int told = 0;
  // hear_reads returns whether a read is already waiting, and otherwise registers the listener for
  // reads that queue later.
  EXPECT_FALSE(held.hear_reads([&] { ++told; })) << "no read queued yet";
  // Creating the awaitable is enough to queue the read and call the listener, before anything
  // awaits it.
  asio::awaitable<PendingChunk> first = json_read_chunk(state);
  EXPECT_EQ(told, 1) << "told as the read queued, on its thread";
  asio::awaitable<PendingChunk> second = json_read_chunk(state);
  EXPECT_EQ(told, 2);
  // The held chunk goes to the first read in line, and the read that gave way queues behind the two.
  asio::awaitable<PendingChunk> again = std::move(held).give_way();
  asio::awaitable<PendingChunk> third = json_read_chunk(state);
  // third queued after give_way without a call to the listener, so giving way ends the hearing.
  EXPECT_EQ(told, 2) << "a chunk given way hears no more";
  EXPECT_EQ(describe(runtime::block_on(std::move(first)).deliver()), "chunk " + caller_chunk("he"));
  EXPECT_EQ(describe(runtime::block_on(std::move(second)).deliver()), "chunk " + caller_chunk("y"));
  PendingChunk held_again = runtime::block_on(std::move(again));
  // third is already waiting behind held_again, so hear_reads answers true; told stays 2, so a
  // read already waiting is reported only by the return value.
  EXPECT_TRUE(held_again.hear_reads([&] { ++told; })) << "the read queued after it waits";
  EXPECT_EQ(describe(std::move(held_again).deliver()), "chunk " + caller_chunk("z"));
  // third gets the end, since [DONE] follows "z".
  EXPECT_EQ(describe(runtime::block_on(std::move(third)).deliver()), "end");
  EXPECT_EQ(told, 2);
}

// A failure outcome dropped undelivered is kept for the next read, rather than letting the stream
// move on to its end.
TEST_F(JsonEntryTest, AFailureDroppedUndeliveredIsNotLostToTheEndAfterIt) {
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + "]}");  // ends before the end marker
  auto state = open();
  ASSERT_TRUE(state);
  EXPECT_EQ(describe(next_chunk(state)), "chunk " + caller_chunk("he"));
  { PendingChunk failure = runtime::block_on(json_read_chunk(state)); }
  // Only the code is checked here; the full error text is checked in
  // StreamFailureIsOneErrorTextThenTheEnd.
  EXPECT_NE(describe(next_chunk(state)).find("stream_truncated"), std::string::npos);
  EXPECT_EQ(describe(next_chunk(state)), "end");
}

// json_try_next_chunk never waits: it returns an empty optional while nothing is ready, otherwise
// the ready outcome.
TEST_F(JsonEntryTest, TryNextChunkAnswersOnlyWhatIsReady) {
  // The second chunk and the end marker come two seconds after the first chunk.
  fake_->script(kPath, R"({"sse":[)" + quoted(upstream_chunk("he")) + R"(],"pieces":[{"sleep":2},{"text":)" +
                           quoted("data: " + upstream_chunk("y") + "\n\ndata: [DONE]\n\n") + "}]}");
  // The pieces entry sends the second chunk and [DONE] as one raw SSE text after the sleep, so
  // both arrive together.
  auto state = open();
  ASSERT_TRUE(state);
  // The opening read the first chunk: it is ready at once.
  auto first = json_try_next_chunk(*state);
  ASSERT_TRUE(first);
  EXPECT_EQ(describe(*first), "chunk " + caller_chunk("he"));
  // Right after the opening, the second chunk has not arrived yet.
  EXPECT_FALSE(json_try_next_chunk(*state)) << "the second chunk is still on its way";

  // Polled until it arrives; a generous bound, not a timing assertion.
  std::optional<ChunkOutcome> second;
  // Polls every 10 ms for up to 20 seconds; the assignment inside the condition keeps the last
  // poll's result in second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(second = json_try_next_chunk(*state)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(second) << "the second chunk never became ready";
  EXPECT_EQ(describe(*second), "chunk " + caller_chunk("y"));
  // The end marker came with it.
  auto end = json_try_next_chunk(*state);
  // Because [DONE] came in the same text as the second chunk, the end is ready without waiting.
  ASSERT_TRUE(end);
  EXPECT_EQ(describe(*end), "end");
}

}  // namespace
}  // namespace norvane
