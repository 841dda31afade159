// The failover loops and the JSON entry points, end to end against the loopback fake provider.
#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "core/chat_stream_state.hpp"
#include "core/client.hpp"
#include "json/reader.hpp"
#include "core/json_entry.hpp"
#include "base/log.hpp"
#include "support/capturing_sink.hpp"
#include "support/log_levels.hpp"
#include "support/fake_provider_process.hpp"
#include "support/gzip_body.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

using norvane::testing::FakeProvider;

// A roster file naming three loopback providers: two OpenAI-compatible, one Anthropic.
class FailoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = &FakeProvider::get();
    // One file per process: CTest runs the cases of this binary in parallel processes.
    roster_path_ = ::testing::TempDir() + "failover_roster_" + std::to_string(::getpid()) + ".yaml";
    std::ofstream(roster_path_) << "providers:\n"
                                << provider("fake_one", "/one") << provider("fake_two", "/two")
                                << "  fake_anthropic:\n    base_url: " << fake_->url("/anth") << "\n    auth: none\n"
                                << "    models:\n      fake_anthropic/claude:\n        supported_apis:\n"
                                << "          - {api: anthropic_messages}\n          - {api: anthropic_messages_stream}\n"
                                << "        capabilities: {max_output_tokens: 100}\n";
  }
  void TearDown() override { std::remove(roster_path_.c_str()); }

  std::string provider(const std::string& name, const std::string& path) const {
    return "  " + name + ":\n    base_url: " + fake_->url(path) + "\n    auth: none\n    models:\n      " + name +
           "/m:\n        model: upstream-m\n        supported_apis:\n"
           "          - {api: openai_compat_chat_completions}\n"
           "          - {api: openai_compat_chat_completions_stream}\n";
  }

  std::shared_ptr<const Client> client(const std::string& extra_config = "") {
    auto c = parse_client_config("{\"specs_path\":\"" + roster_path_ + "\"" + extra_config + "}");
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().fmt());
    return c.ok() ? *c : nullptr;
  }

  static std::string request(const std::string& models, const std::string& more = "") {
    return "{" + models + R"(,"messages":[{"role":"user","content":"hi"}])" + more + "}";
  }

  FakeProvider* fake_ = nullptr;
  std::string roster_path_;
};

constexpr const char* kReply =
    R"({"status":200,"body":"{\"id\":\"r1\",\"object\":\"chat.completion\",\"created\":1,\"model\":\"upstream-m-2024\",\"choices\":[{\"index\":0,\"finish_reason\":\"stop\",\"message\":{\"role\":\"assistant\",\"content\":\"hello\"}}]}"})";

json::Value parsed(const std::string& text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? *v : json::Value();
}

// The "error" object of an OpenAiError text.
std::string error_field(const std::string& error_json, const char* field) {
  json::Value whole = parsed(error_json);
  const json::Value* e = whole.get("error");
  const json::Value* f = e ? e->get(field) : nullptr;
  return f && f->is_string() ? f->as_string() : "";
}
std::string error_message(const std::string& error_json) { return error_field(error_json, "message"); }

// The loops' own events, as "LEVEL message candidate".
std::vector<std::string> failover_events(const testing::CapturingSink& sink) {
  std::vector<std::string> seen;
  for (const auto& e : sink.events())
    if (e.message.find("failover") != std::string::npos)
      seen.push_back(std::string(testing::level_name(e.level)) + " " + e.message + " " + *e.field("candidate"));
  return seen;
}

// A blocking read as the binding makes one: the chunk read, then delivered to its reader.
JsonOutcome<std::optional<std::string>> next_chunk(const std::shared_ptr<ChatStreamState>& state) {
  return runtime::block_on(json_read_chunk(state)).deliver();
}

JsonOutcome<std::string> whole(std::shared_ptr<const Client> c, std::string text) {
  return runtime::block_on(json_chat_completions(std::move(c), std::move(text)));
}

TEST_F(FailoverTest, RetryableFailureMovesOnAndTheReplyCarriesTheCallersKey) {
  fake_->script("/one/chat/completions", R"({"status":429,"body":"{\"error\":{\"message\":\"slow down\",\"type\":\"rate_limit_error\"}}"})");
  fake_->script("/two/chat/completions", kReply);
  testing::CapturingSink sink;
  auto out = whole(client(), request(R"("models":["fake_one/m","fake_two/m"])"));
  ASSERT_TRUE(out.ok()) << out.error();
  json::Value reply = parsed(*out);
  EXPECT_EQ(reply.get("model")->as_string(), "fake_two/m");
  EXPECT_EQ(parsed(*fake_->field(1, "body")).get("model")->as_string(), "upstream-m");

  EXPECT_EQ(failover_events(sink), (std::vector<std::string>{"WARN failover candidate failed, trying next fake_one/m",
                                            "INFO failover candidate serving fake_two/m"}));
}

struct EndingCase {
  const char* name;
  const char* models;
  const char* first_reply;
  int requests_sent;
  const char* error_type_or_message;  // substring of the error's message
};

class FailoverEndingTest : public FailoverTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(FailoverEndingTest, EndsWithTheExpectedError) {
  const EndingCase& c = GetParam();
  fake_->script("/one/chat/completions", c.first_reply);
  fake_->script("/two/chat/completions", kReply);
  auto out = whole(client(), request(c.models));
  ASSERT_FALSE(out.ok()) << *out;
  EXPECT_NE(error_message(out.error()).find(c.error_type_or_message), std::string::npos) << out.error();
  fake_->field(c.requests_sent - 1, "outcome", 5);
  EXPECT_EQ(fake_->count(), c.requests_sent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailoverEndingTest,
    ::testing::Values(
        EndingCase{"bad_request_is_not_retried", R"("models":["fake_one/m","fake_two/m"])",
                   R"({"status":400,"body":"{\"error\":{\"message\":\"bad field\",\"type\":\"invalid_request_error\"}}"})", 1,
                   "bad field"},
        EndingCase{"single_model_gets_its_own_error", R"("model":"fake_one/m")",
                   R"({"status":429,"body":"{\"error\":{\"message\":\"slow down\"}}"})", 1, "slow down"},
        EndingCase{"models_of_one_are_exhausted", R"("models":["fake_one/m"])",
                   R"({"status":429,"body":"{\"error\":{\"message\":\"slow down\"}}"})", 1,
                   "all candidates exhausted"},
        EndingCase{"array_body_is_a_decode_error", R"("models":["fake_one/m","fake_two/m"])",
                   R"({"status":200,"body":"[1]"})", 1, "invalid type"},
        EndingCase{"trailing_text_is_a_decode_error", R"("models":["fake_one/m","fake_two/m"])",
                   R"({"status":200,"body":"{\"id\":\"x\",\"choices\":[],\"created\":1,\"model\":\"m\",\"object\":\"o\"} x"})", 1,
                   "trailing characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FailoverTest, ThreeNetworkFailuresExhaustTheChain) {
  for (const char* path : {"/one/chat/completions", "/two/chat/completions"})
    fake_->script(path, R"({"abort":"reset"})");
  // The third candidate's provider answers on a port nothing listens on.
  auto out = whole(client(",\"providers\":{\"fake_one\":{},\"fake_two\":{},\"fake_anthropic\":{\"base_url\":\"http://127.0.0.1:9\"}}"),
                   request(R"("models":["fake_one/m","fake_two/m","fake_anthropic/claude"])"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(error_field(out.error(), "code"), "candidates_exhausted") << out.error();
  EXPECT_NE(error_message(out.error()).find("(3 attempted)"), std::string::npos) << out.error();
}

TEST_F(FailoverTest, StreamFlagIsRefusedBeforePlanning) {
  auto out = whole(client(), request(R"("model":"no/such-model")", R"(,"stream":true)"));
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(error_message(out.error()), "invalid input: stream: true asks for chunks; call chat_completions_stream");
  EXPECT_EQ(fake_->count(), 0);
}

TEST_F(FailoverTest, AnthropicCandidateRefusesUnmappedFieldsWithoutSending) {
  auto out = whole(client(), request(R"("models":["fake_anthropic/claude","fake_two/m"])", R"(,"frequency_penalty":0.5)"));
  ASSERT_FALSE(out.ok());
  EXPECT_NE(error_message(out.error()).find("`frequency_penalty` has no equivalent on Anthropic"), std::string::npos);
  EXPECT_EQ(fake_->count(), 0);
}

TEST_F(FailoverTest, AnthropicCandidateServesAfterAnOpenAiFailure) {
  fake_->script("/one/chat/completions", R"({"status":503,"body":"{}"})");
  fake_->script("/anth/messages",
                R"({"status":200,"body":"{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude\",\"content\":[{\"type\":\"text\",\"text\":\"hey\"}],\"stop_reason\":\"end_turn\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}"})");
  auto out = whole(client(), request(R"("models":["fake_one/m","fake_anthropic/claude"])"));
  ASSERT_TRUE(out.ok()) << out.error();
  json::Value reply = parsed(*out);
  EXPECT_EQ(reply.get("model")->as_string(), "fake_anthropic/claude");
  EXPECT_EQ(reply.get("choices")->as_array()[0].get("message")->get("content")->as_string(), "hey");
  EXPECT_EQ(fake_->field(1, "header/anthropic-version"), "2023-06-01");
}

TEST_F(FailoverTest, DeclaredBaseUrlWinsOverTheRosters) {
  fake_->script("/elsewhere/chat/completions", kReply);
  auto c = client(",\"providers\":{\"fake_one\":{\"base_url\":\"" + fake_->url("/elsewhere") + "\"}}");
  auto out = whole(c, request(R"("model":"fake_one/m")"));
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(fake_->field(0, "path"), "/elsewhere/chat/completions");
}

// The attempt's timeout and the failover deadline come from one span: one too long for a clock lies far
// ahead for both, instead of cutting the attempt at once.
TEST_F(FailoverTest, ATimeoutTooLongForTheClockCutsNothing) {
  for (const char* models : {R"("model":"fake_one/m")", R"("models":["fake_one/m","fake_two/m"])"}) {
    fake_->reset();
    fake_->script("/one/chat/completions", kReply);
    auto out = whole(client(",\"timeout_secs\":18446744073709551615"), request(models));
    ASSERT_TRUE(out.ok()) << models << ": " << out.error();
    EXPECT_EQ(parsed(*out).get("model")->as_string(), "fake_one/m");
  }
}

TEST_F(FailoverTest, DeadlineCutsTheLoopAndCountsOnlyCompletedAttempts) {
  struct Case {
    const char* first;
    const char* second;
    const char* count_text;
    std::size_t warnings;  // one per completed attempt; the one the deadline cut logs nothing
  };
  for (const Case& c : {Case{R"({"head_delay":3,"body":"{}"})", kReply, "(0 attempted)", 0},
                        Case{R"({"status":503,"body":"{}"})", R"({"head_delay":3,"body":"{}"})", "(1 attempted)", 1}}) {
    fake_->reset();
    fake_->script("/one/chat/completions", c.first);
    fake_->script("/two/chat/completions", c.second);
    testing::CapturingSink sink;
    auto out = whole(client(",\"timeout_secs\":1"), request(R"("models":["fake_one/m","fake_two/m"])"));
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(error_message(out.error()), std::string("failover deadline exceeded ") + c.count_text);
    auto events = failover_events(sink);
    EXPECT_EQ(events.size(), c.warnings) << c.count_text;
    for (const auto& e : events) EXPECT_EQ(e.rfind("WARN", 0), 0u) << e;
  }
}

// Streams: what a stream hands out up to its end or its first error. Either way the stream is over then, and
// every later read is the end.
struct Drained {
  std::vector<std::string> chunks;
  std::optional<std::string> error;
};

Drained drain(const std::shared_ptr<ChatStreamState>& state) {
  Drained out;
  bool over = false;
  for (int i = 0; i < 20 && !over; ++i) {
    auto next = next_chunk(state);
    if (!next.ok()) out.error = next.error();
    else if (*next) out.chunks.push_back(**next);
    over = !next.ok() || !*next;
  }
  EXPECT_TRUE(over) << "the stream neither ended nor failed";
  for (int i = 0; i < 2; ++i) {
    auto after = next_chunk(state);
    EXPECT_TRUE(after.ok() && !*after) << "a read after the stream is over gave "
                                       << (after.ok() ? **after : after.error());
  }
  return out;
}

constexpr const char* kChunkStream =
    R"({"sse":["{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"upstream-m\",\"choices\":[{\"index\":0,\"delta\":{\"role\":\"assistant\",\"content\":\"he\"}}]}","{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"upstream-m\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\"y\"},\"finish_reason\":\"stop\"}]}","[DONE]"]})";

// A reply of `status` with `body` as its bytes, under `coding` when given, and a retry-after.
std::string error_reply(int status, std::string_view coding, std::string_view body) {
  std::string headers = R"([["content-type","application/json"],["retry-after","7"])";
  if (!coding.empty()) headers += R"(,["content-encoding",")" + std::string(coding) + R"("])";
  return R"({"status":)" + std::to_string(status) + R"(,"headers":)" + headers + R"(],"body_hex":")" + testing::hex(body) +
         R"("})";
}

// An error reply whose coded body does not decode is the error its status gives, quoting what decoded, whole and
// streamed: a retryable status fails over as it would with a readable body.
TEST_F(FailoverTest, AnErrorReplyWhoseBodyDoesNotDecodeIsJudgedByItsStatus) {
  const std::string text = R"({"error":{"message":"slow down"}})";  // no type: the status alone decides
  const std::string gz = testing::gzip_member(text).whole();
  struct Spoil {
    const char* name;
    std::string coding;
    std::string body;
    std::string decoded;  // what the body decodes to before it fails
  };
  std::vector<Spoil> spoils;
  for (std::size_t cut : {1, 4, 8})  // within the trailer: the text is whole, its check cut
    spoils.push_back({"cut", "gzip", gz.substr(0, gz.size() - cut), text});
  std::string altered = gz;
  altered[altered.size() - 8] ^= 0x5A;
  spoils.push_back({"checksum altered", "gzip", altered, text});
  spoils.push_back({"a byte after its end", "gzip", gz + "x", text});
  spoils.push_back({"an unknown coding", "x-squash", text, ""});
  const std::vector<std::string> roads = {"whole", "stream"};
  const auto one_client = client();
  for (int status : {400, 429, 503, 529}) {
    const bool retried = status != 400;
    for (const auto& spoil : spoils) {
      for (const auto& road : roads) {
        for (const char* models : {R"("model":"fake_one/m")", R"("models":["fake_one/m","fake_two/m"])"}) {
          SCOPED_TRACE(std::to_string(status) + ", " + spoil.name + ", " + road + ", " + models);
          const bool two = std::string_view(models).find("fake_two") != std::string_view::npos;
          // What the call gives: the reply's text, or the error's.
          auto call = [&](const std::string& first_reply) {
            fake_->reset();
            fake_->script("/one/chat/completions", first_reply);
            fake_->script("/two/chat/completions", road == "whole" ? kReply : kChunkStream);
            if (road == "whole") {
              auto out = whole(one_client, request(models));
              return out.ok() ? "served by " + parsed(*out).get("model")->as_string() : out.error();
            }
            auto opened = runtime::block_on(json_open_stream(one_client, request(models, R"(,"stream":true)")));
            if (!opened.ok()) return opened.error();
            auto first = next_chunk(*opened);
            return first.ok() && *first ? "served by " + parsed(**first).get("model")->as_string() : std::string("?");
          };
          const std::string spoiled = call(error_reply(status, spoil.coding, spoil.body));
          // As the same status with what decoded as a plain body gives, byte for byte.
          EXPECT_EQ(spoiled, call(error_reply(status, "", spoil.decoded)));
          if (two && retried) {
            EXPECT_EQ(spoiled, "served by fake_two/m");
          } else {
            EXPECT_NE(error_field(spoiled, "code"), "decode_error") << spoiled;
            EXPECT_NE(spoiled.find(R"("retry-after":"7")"), std::string::npos) << spoiled;
          }
        }
      }
    }
  }
}

TEST_F(FailoverTest, StreamFailsOverBeforeItsFirstChunk) {
  struct Case {
    const char* first;
    const char* warning;
  };
  for (const Case& c : {Case{R"({"status":503,"body":"{}"})", "failover stream candidate failed, trying next"},
                        Case{R"({"headers":[["content-type","text/event-stream"]],"body":"data: {\"id\"","framing":"close"})",
                             "failover stream candidate failed before its first chunk, trying next"}}) {
    fake_->reset();
    fake_->script("/one/chat/completions", c.first);
    fake_->script("/two/chat/completions", kChunkStream);
    testing::CapturingSink sink;
    auto opened = runtime::block_on(
        json_open_stream(client(), request(R"("models":["fake_one/m","fake_two/m"])", R"(,"stream":true)")));
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto drained = drain(*opened);
    EXPECT_EQ(drained.error, std::nullopt);
    ASSERT_EQ(drained.chunks.size(), 2u);
    for (const auto& chunk : drained.chunks) EXPECT_EQ(parsed(chunk).get("model")->as_string(), "fake_two/m");
    EXPECT_EQ(failover_events(sink), (std::vector<std::string>{std::string("WARN ") + c.warning + " fake_one/m",
                                                               "INFO failover candidate serving (stream) fake_two/m"}));
  }
}

TEST_F(FailoverTest, StreamOpeningOutcomes) {
  // "[DONE]" at once: the stream opens and ends on its first read.
  fake_->script("/one/chat/completions", R"({"sse":["[DONE]"]})");
  auto opened = runtime::block_on(json_open_stream(client(), request(R"("model":"fake_one/m")", R"(,"stream":true)")));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto drained = drain(*opened);
  EXPECT_TRUE(drained.chunks.empty());
  EXPECT_EQ(drained.error, std::nullopt);

  // A request that does not ask for streaming is refused per candidate, before anything is sent.
  fake_->reset();
  auto refused = runtime::block_on(json_open_stream(client(), request(R"("model":"fake_one/m")")));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(error_message(refused.error()), "invalid input: a streamed request must carry stream: true");
  EXPECT_EQ(fake_->count(), 0);

  // A first event that cannot be read commits: the first read hands out the error, then the end.
  fake_->script("/one/chat/completions", R"({"sse":["{not json"]})");
  opened = runtime::block_on(json_open_stream(client(), request(R"("models":["fake_one/m","fake_two/m"])", R"(,"stream":true)")));
  ASSERT_TRUE(opened.ok()) << opened.error();
  drained = drain(*opened);
  EXPECT_TRUE(drained.chunks.empty());
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(error_field(*drained.error, "code"), "decode_error") << *drained.error;
  EXPECT_EQ(error_message(*drained.error), "could not decode fake_one response: key must be a string at line 1 column 2");
  EXPECT_EQ(fake_->count(), 1) << "a committed error is not retried";
}

TEST_F(FailoverTest, StalledFirstEventOfASingleModelIsItsError) {
  fake_->script("/one/chat/completions", R"({"headers":[["content-type","text/event-stream"]],"pieces":[{"stall":true}]})");
  auto opened = runtime::block_on(json_open_stream(client(",\"stream_read_timeout_secs\":1"),
                                                   request(R"("model":"fake_one/m")", R"(,"stream":true)")));
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(error_field(opened.error(), "code"), "stream_stalled") << opened.error();
  EXPECT_EQ(fake_->field(0, "outcome", 5), "client_closed") << "the given-up stream's transfer is closed";
}

TEST_F(FailoverTest, ConcurrentReadsOfOneStreamAreServedInCallOrder) {
  fake_->script("/one/chat/completions", kChunkStream);
  auto opened = runtime::block_on(json_open_stream(client(), request(R"("model":"fake_one/m")", R"(,"stream":true)")));
  ASSERT_TRUE(opened.ok()) << opened.error();
  // The reads start on one strand in call order; each waits for the permit that the one before holds until
  // its chunk is delivered, as awaitable reads wait for their event loop to take theirs.
  auto strand = asio::make_strand(runtime::io_context());
  std::vector<std::future<PendingChunk>> reads;
  for (int i = 0; i < 3; ++i)
    reads.push_back(asio::co_spawn(strand, json_read_chunk(*opened), asio::use_future));
  std::vector<std::string> contents;
  for (auto& read : reads) {
    auto chunk = read.get().deliver();
    ASSERT_TRUE(chunk.ok());
    if (!*chunk) {
      contents.push_back("end");
      continue;
    }
    json::Value whole_chunk = parsed(**chunk);
    contents.push_back(whole_chunk.get("choices")->as_array()[0].get("delta")->get("content")->as_string());
  }
  EXPECT_EQ(contents, (std::vector<std::string>{"he", "y", "end"}));
}

TEST_F(FailoverTest, AStallLimitTooLongForTheClockStallsNothing) {
  // The second chunk comes after a pause, so that a read waits for it.
  fake_->script("/one/chat/completions",
                R"({"sse":["{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[]}"],)"
                R"("pieces":[{"sleep":0.2},{"text":"data: [DONE]\n\n"}]})");
  auto opened = runtime::block_on(json_open_stream(client(",\"stream_read_timeout_secs\":18446744073709551615"),
                                                   request(R"("model":"fake_one/m")", R"(,"stream":true)")));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto drained = drain(*opened);
  EXPECT_EQ(drained.chunks.size(), 1u);
  EXPECT_FALSE(drained.error) << *drained.error;
}

TEST_F(FailoverTest, StallAfterCommitEndsTheStream) {
  fake_->script("/one/chat/completions",
                R"({"sse":["{\"id\":\"c\",\"object\":\"chat.completion.chunk\",\"created\":1,\"model\":\"m\",\"choices\":[]}"],"pieces":[{"stall":true}]})");
  auto opened = runtime::block_on(json_open_stream(client(",\"stream_read_timeout_secs\":1"),
                                                   request(R"("model":"fake_one/m")", R"(,"stream":true)")));
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto drained = drain(*opened);
  EXPECT_EQ(drained.chunks.size(), 1u);
  ASSERT_TRUE(drained.error);
  EXPECT_EQ(error_field(*drained.error, "code"), "stream_stalled") << *drained.error;
}

}  // namespace
}  // namespace norvane
