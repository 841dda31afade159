// The operations other parts of the library call directly: taking records back out of JSON objects, the
// member writers and inserters, the readers that start inside an object, the key classifiers and the readers
// from JSON values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {
namespace {

// Parses text into an object, recording a failed parse as a test failure and returning an empty
// object so the row can go on.
json::Object object(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v->as_object()) : json::Object{};
}

// Renders a tristate as absent, null or its written JSON, so one string compares all three states.
template <class T>
std::string state(const json::Tristate<T>& t) {
  if (t.is_absent()) return "absent";
  if (t.is_null()) return "null";
  return json::write(*t);
}

// take_from always removes its key, even when the value does not read: a string, a number, an
// entry lacking logprob or a moderation lacking output comes back absent and is gone from the
// object. Removal moves the last member into the freed slot, so {a,logprobs,b,c} leaves a,c,b.
TEST(ChatOperationsTest, TakeFromRemovesTheKeyAndDropsWhatDoesNotRead) {
  struct Row {
    const char* label;
    bool moderation;  // else log-probabilities
    const char* object;
    const char* taken;
    const char* left;
  };
  const char* outcome = R"({"code":"c","message":"m","type":"t"})";
  const std::string moderation_ok = std::string(R"({"a":1,"moderation":{"input":)") + outcome + R"(,"output":)" +
                                    outcome + R"(,"n":0},"b":2,"c":3})";
  // The read record is written in declared order with defaults filled in: content before refusal,
  // bytes added as null and logprob 0 written as 0.0. An unknown member such as n is kept after
  // input and output.
  const Row rows[] = {
      {"no key", false, R"({"a":1})", "absent", R"({"a":1})"},
      {"null", false, R"({"logprobs":null})", "null", "{}"},
      {"the last member takes the freed place", false, R"({"a":1,"logprobs":{},"b":2,"c":3})", "{}",
       R"({"a":1,"c":3,"b":2})"},
      {"a string", false, R"({"logprobs":"x","a":1})", "absent", R"({"a":1})"},
      {"a number", false, R"({"logprobs":7})", "absent", "{}"},
      {"an entry without logprob", false, R"({"logprobs":{"content":[{"token":"a"}]}})", "absent", "{}"},
      {"a record", false, R"({"logprobs":{"refusal":null,"content":[{"token":"a","logprob":0,"top_logprobs":[]}]}})",
       R"({"content":[{"token":"a","bytes":null,"logprob":0.0,"top_logprobs":[]}],"refusal":null})", "{}"},
      {"no moderation", true, R"({"a":1})", "absent", R"({"a":1})"},
      {"null moderation", true, R"({"moderation":null})", "null", "{}"},
      {"text moderation", true, R"({"moderation":"flagged","a":1})", "absent", R"({"a":1})"},
      {"moderation without output", true, R"({"moderation":{"input":{"code":"c","message":"m","type":"t"}}})",
       "absent", "{}"},
      {"a moderation record", true, moderation_ok.c_str(),
       R"({"input":{"code":"c","message":"m","type":"t"},"output":{"code":"c","message":"m","type":"t"},"n":0})",
       R"({"a":1,"c":3,"b":2})"},
  };
  for (const Row& row : rows) {
    json::Object o = object(row.object);
    std::string taken =
        row.moderation ? state(ChatCompletionModeration::take_from(o)) : state(ChoiceLogprobs::take_from(o));
    EXPECT_EQ(taken, row.taken) << row.label;
    EXPECT_EQ(json::to_string(json::Value(o)), row.left) << row.label;
  }
}

// A null tristate record is the value null, whichever record it holds.
TEST(ChatOperationsTest, NullRecordsAreNullValues) {
  EXPECT_TRUE(ChatCompletionAudio::to_json(json::Tristate<ChatCompletionAudio>::null()).is_null());
  EXPECT_TRUE(ChatCompletionStreamOptions::to_json(json::Tristate<ChatCompletionStreamOptions>::null()).is_null());
  EXPECT_TRUE(ChatCompletionRequestMessageContent::to_json(
                  json::Tristate<ChatCompletionRequestMessageContent>::null())
                  .is_null());
}

// Fields left unset are omitted except model and messages, which are always written, here empty.
TEST(ChatOperationsTest, NonFiniteNumbersAreWrittenAsNull) {
  CreateChatCompletionRequest r;
  // NaN and negative infinity are both written as null.
  r.temperature = std::numeric_limits<double>::quiet_NaN();
  r.top_p = -std::numeric_limits<double>::infinity();
  std::string text;
  CreateChatCompletionRequest::write_json(r, text);
  EXPECT_EQ(text, R"({"model":"","messages":[],"temperature":null,"top_p":null})");

  ModerationResultBody body;
  // Infinity inside a map of scores is written as null too, by both the text writer and the value
  // writer.
  body.category_scores["x"] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::write(body), json::to_string(json::to_value(body)));
  EXPECT_NE(json::write(body).find(R"("category_scores":{"x":null})"), std::string::npos);
}

// The caller consumes the opening brace with begin_object; each reader then reads the members and
// the closing brace, leaving the reader back at depth 0.
TEST(ChatOperationsTest, ReadersThatStartInsideTheObject) {
  struct Row {
    const char* label;
    std::string (*read)(json::Reader&);
    const char* text;
    const char* expected;
  };
  // A chunk is written with known fields in declared order, object after model, and unknown
  // members such as x last.
  auto chunk = [](json::Reader& r) -> std::string {
    auto c = CreateChatCompletionStreamResponse::parse(r);
    return c ? CreateChatCompletionStreamResponse::write_json(*c) : c.error().display();
  };
  // A response message writes content before role and adds refusal as null when it was absent.
  auto message = [](json::Reader& r) -> std::string {
    auto m = json::read_members<ChatCompletionResponseMessage>(r);
    if (!m) return m.error().display();
    std::string out;
    json::write(out, *m);
    return out;
  };
  auto delta = [](json::Reader& r) -> std::string {
    auto d = json::read_members<ChatCompletionStreamResponseDelta>(r);
    return d ? json::write(*d) : d.error().display();
  };
  const Row rows[] = {
      {"chunk", chunk, R"( {"object":"o","id":"a","choices":[],"created":2,"model":"m","x":[]} )",
       R"({"id":"a","choices":[],"created":2,"model":"m","object":"o","x":[]})"},
      {"chunk missing a key", chunk, "{\"id\":\"a\"\n}", "missing field `choices` at line 2 column 1"},
      {"message", message, R"({"role":"assistant","content":"hi"})",
       R"({"content":"hi","refusal":null,"role":"assistant"})"},
      {"empty delta", delta, "{}", "{}"},
      {"unterminated delta", delta, R"({"content":"a")", "EOF while parsing an object at line 1 column 14"},
  };
  for (const Row& row : rows) {
    json::Reader r(row.text);
    // peek skips the leading space of the chunk row.
    ASSERT_EQ(r.peek(), '{') << row.label;
    ASSERT_TRUE(r.begin_object().ok());
    EXPECT_EQ(row.read(r), row.expected) << row.label;
    // The reader gave back the level it was handed.
    if (std::string_view(row.expected).find(" at line ") == std::string_view::npos) {
      EXPECT_EQ(r.depth(), 0) << row.label;
      EXPECT_TRUE(r.finish().ok()) << row.label;
    }
  }

  // The nested value readers that start at the value itself.
  auto u = json::read<CompletionUsage>(R"({"completion_tokens":1,"prompt_tokens":2,"total_tokens":3})");
  ASSERT_TRUE(u.ok()) << u.error().display();
  EXPECT_EQ(u->total_tokens, 3u);
  auto l = json::read<json::Tristate<ChoiceLogprobs>>("null");
  ASSERT_TRUE(l.ok());
  EXPECT_TRUE(l->is_null());
  // The list reads as a filled optional; an integer logprob of 1 is held as the double 1.0.
  auto tokens = json::read<ChatCompletionTokenLogprob::List>(R"([{"token":"a","logprob":1,"top_logprobs":[]}])");
  ASSERT_TRUE(tokens.ok() && tokens->has_value());
  EXPECT_EQ((*tokens)->at(0).logprob, 1.0);
  // An object matching no variant fails at column 13, the closing brace of this 13-character text.
  auto o = json::read<ModerationOutcome>(R"({"model":"m"})");
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().display(), "data did not match any variant of untagged enum ModerationOutcome at line 1 column 13");
}

// The same refusals as the text readers, with no position suffix, since a parsed value has no text
// to point into.
TEST(ChatOperationsTest, ReadersFromValuesFollowTheSameRulesWithoutPositions) {
  // Dereferences the parse result unchecked, so every literal here must be valid JSON.
  auto value = [](std::string_view text) { return *json::parse(text); };
  // Collapses a result to read or its error display.
  auto message = [](const auto& r) { return r.ok() ? std::string("read") : r.error().display(); };

  EXPECT_EQ(message(strings_from_json(value(R"(["a","b"])"))), "read");
  EXPECT_EQ(message(strings_from_json(value(R"({"a":1})"))), "invalid type: map, expected a sequence");
  EXPECT_EQ(message(strings_from_json(value(R"(["a",1])"))), "invalid type: integer `1`, expected a string");

  // An unreadable part does not fail the list: the number 7 is kept as the alternative at index 5,
  // next to the text part at index 0.
  auto parts = ChatCompletionRequestMessageContentPart::list_from_json(value(R"([{"type":"text","text":"t"},7])"));
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].value.index(), 0u);
  EXPECT_EQ((*parts)[1].value.index(), 5u);
  EXPECT_EQ(message(ChatCompletionRequestMessageContentPart::list_from_json(value("7"))),
            "invalid type: integer `7`, expected a sequence");

  // Untagged unions report only that no variant matched, while a single record names its first
  // missing or mistyped field.
  EXPECT_EQ(message(ChatCompletionMessageToolCallUnion::from_json(value(R"({"id":"c"})"))),
            "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion");
  EXPECT_EQ(message(json::from_value<ChatCompletionMessageCustomToolCall>(value(R"({"id":"c","type":"t"})"))),
            "missing field `custom`");
  EXPECT_EQ(message(ChatCompletionTool::from_json(value(R"({"type":"function","function":{"name":"f","strict":1}})"))),
            "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(message(ChatCompletionResponseFormat::from_json(value("{}"))),
            "data did not match any variant of untagged enum ChatCompletionResponseFormat");
  EXPECT_EQ(message(json::from_value<ResponseFormatJsonSchema>(value(R"({"type":"t","json_schema":{}})"))),
            "missing field `name`");
  EXPECT_EQ(message(json::from_value<ChatCompletionNamedToolChoice>(value(R"({"type":"t"})"))), "missing field `function`");
  EXPECT_EQ(message(json::from_value<ModerationOutcome>(value("[]"))),
            "data did not match any variant of untagged enum ModerationOutcome");
  EXPECT_EQ(message(json::from_value<ModerationResultBody>(value(R"({"categories":[]})"))),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(message(Annotation::from_json(value(R"({"type":"t","url_citation":null})"))),
            "invalid type: null, expected struct AnnotationURLCitation");
  EXPECT_EQ(message(FunctionCall::from_json(value(R"({"arguments":"{}"})"))), "missing field `name`");
  // expires_at is a u64, so -1 is refused as an invalid value rather than as a wrong type.
  EXPECT_EQ(message(ChatCompletionAudio::from_json(value(R"({"id":"i","data":"d","expires_at":-1,"transcript":""})"))),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(message(json::from_value<PromptTokensDetails>(value(R"({"cached_tokens":"1"})"))),
            "invalid type: string \"1\", expected u32");
  EXPECT_EQ(message(ChatCompletionMessageToolCallChunk::from_json(value(R"({"id":"x"})"))), "missing field `index`");
  // A null name reads, and arguments need not be complete JSON.
  EXPECT_EQ(message(DeltaFunctionCall::from_json(value(R"({"name":null,"arguments":"{"})"))), "read");
  EXPECT_EQ(message(json::from_value<ChatCompletionTokenLogprob::List>(value(R"([{"token":"a","logprob":0}])"))),
            "missing field `top_logprobs`");

  // The choice-option reader keeps what it cannot name, never failing.
  auto other = ChatCompletionToolChoiceOption::from_json(value(R"({"type":"function"})"));
  ASSERT_TRUE(other.ok());
  // The object with type function but no function member is written back exactly as given.
  EXPECT_EQ(json::to_string(ChatCompletionToolChoiceOption::to_json(*other)), R"({"type":"function"})");
}

}  // namespace
}  // namespace norvane::protocol::openai_compat
