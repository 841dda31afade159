// Tables of the chat-completions records: what each reads and writes back, which variant a union takes, and
// the refusals with their positions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::protocol::openai_compat {
namespace {

using Form = std::string (*)(std::string_view);

// The text written back after reading, or the refusal; the text writer and the value writer must agree.
template <class T>
std::string written(std::string_view text) {
  // The read result converts to false on refusal and then carries error(); otherwise *r is the
  // read record, which is written back twice below.
  auto r = json::read<T>(text);
  if (!r) return "refused: " + r.error().display();
  // First writing path: the record goes straight to text.
  std::string as_text = json::write(*r);
  // Second writing path: the record is turned into an intermediate value and then printed. Every
  // expected string in the tables is checked against this path and the direct one, so key order,
  // null handling and number forms must match on both.
  std::string as_value = json::to_string(json::to_value(*r));
  // Both outputs go into the returned string, so a mismatch fails the row's comparison and shows
  // each side instead of hiding behind one writer.
  if (as_text != as_value) return "writers disagree: " + as_text + " | " + as_value;
  // Reached only when both writers agree. For example, {"messages":[]} comes back as
  // {"model":"","messages":[]}.
  return as_text;
}

// The variant a union read takes (its position in trial order) and what it writes back.
template <class U>
std::string variant_of(std::string_view text) {
  // Unlike written, no "refused: " prefix is added, so union refusal rows start directly with
  // "data did not match any variant of untagged enum ...".
  auto r = json::read<U>(text);
  if (!r) return r.error().display();
  // index() is the zero-based position of the alternative that succeeded. "0 {...}" means the
  // first alternative tried, and the highest index in a table is the keep-as-it-came fallback
  // where one exists. Only the direct text writer is used here.
  return std::to_string(r->value.index()) + " " + json::write(*r);
}

// One table row: the label and input are printed when the row fails, and form decides how the
// input is read and written back.
struct Case {
  const char* label;
  Form form;
  // Raw JSON text. It may be malformed, empty or multi-line, because refusal rows need exact line
  // and column positions.
  std::string input;
  // A written-back text, a "refused: ..." string, or for unions an "index text" pair or a bare
  // refusal.
  std::string expected;
};

// Each row is checked with EXPECT_EQ rather than a fatal assertion, so one wrong row does not hide
// failures in the rows after it.
void run(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.form(c.input), c.expected) << c.label << "\n  input: " << c.input;
}

// Each alias is the address of one template instantiation, so rows can name the record type by a
// short word.
constexpr Form request = written<CreateChatCompletionRequest>;
constexpr Form reply = written<CreateChatCompletionResponse>;
// Streamed chunks go through the same read/write pair as whole replies.
constexpr Form chunk = written<CreateChatCompletionStreamResponse>;

// For declared keys a null either stays (tristate fields such as temperature or stop) or reads as
// absent and is dropped (stream, tools, tool_choice). Declared keys are written in declared order,
// then undeclared keys in input order. Key matching is case-sensitive, so "Model" is undeclared.
// An f64 field writes 1 as 1.0 and 1e16 as 1e+16, while undeclared numbers such as "seed":1 keep
// their integer form.
TEST(ChatRecordsTest, NullAbsentAndKeyOrderOfTheRequest) {
  // In the repeated-key row, "a" appears first with 1 and later with 3: it is written in its first
  // place with the value 3. An absent model is written as an empty string.
  run({
      {"missing model defaults to empty", request, R"({"messages":[]})", R"({"model":"","messages":[]})"},
      {"Tristate nulls are kept, declared order restored", request,
       R"({"reasoning_effort":null,"stream_options":null,"stop":null,"top_p":null,"max_tokens":null,"temperature":null,"messages":[],"model":"m"})",
       R"({"model":"m","messages":[],"temperature":null,"max_tokens":null,"top_p":null,"stop":null,"stream_options":null,"reasoning_effort":null})"},
      {"optional nulls read as absent", request,
       R"({"model":"m","messages":[],"stream":null,"models":null,"tools":null,"tool_choice":null,"response_format":null})",
       R"({"model":"m","messages":[]})"},
      {"undeclared keys follow in input order; numbers keep their kinds", request,
       R"({"seed":1,"Model":"x","model":"m","user":"u","messages":[],"n":2,"stream":false,"temperature":1,"max_tokens":0,"top_p":1e16})",
       R"({"model":"m","messages":[],"temperature":1.0,"max_tokens":0,"top_p":1e+16,"stream":false,"seed":1,"Model":"x","user":"u","n":2})"},
      {"repeated undeclared key keeps first place, last value", request, R"({"a":1,"messages":[],"b":2,"a":3})",
       R"({"model":"","messages":[],"a":3,"b":2})"},
      {"stream options", request, R"({"messages":[],"stream_options":{"include_usage":null,"x":1}})",
       R"({"model":"","messages":[],"stream_options":{"x":1}})"},
      {"messages", request,
       R"({"messages":[{"name":"n","content":"hi","role":"user"},{"tool_calls":[],"content":null,"role":"assistant"},{"role":"tool","content":[],"tool_call_id":"c"},{"role":"r","tool_calls":null,"tool_call_id":null}]})",
       R"({"model":"","messages":[{"role":"user","content":"hi","name":"n"},{"role":"assistant","content":null,"tool_calls":[]},{"role":"tool","content":[],"tool_call_id":"c"},{"role":"r"}]})"},
      {"tools", request,
       R"({"messages":[],"tools":[{"type":"function"},{"function":null,"type":"function"},{"y":2,"type":"function","function":{"strict":null,"parameters":null,"description":null,"name":"f","x":1}},{"type":"t","function":{"parameters":[1],"strict":false,"description":"d","name":"g"}}]})",
       R"({"model":"","messages":[],"tools":[{"type":"function"},{"type":"function"},{"type":"function","function":{"name":"f","strict":null,"x":1},"y":2},{"type":"t","function":{"name":"g","description":"d","parameters":[1],"strict":false}}]})"},
      {"strings keep their bytes and get the library's escapes", request,
       "{\"messages\":[],\"reasoning_effort\":\"a\\u0009b\\nc\\u0001\\/ \xc3\xa9\"}",
       "{\"model\":\"\",\"messages\":[],\"reasoning_effort\":\"a\\tb\\nc\\u0001/ \xc3\xa9\"}"},
  });
}

// Rules differ per record. A null usage is dropped from a reply but kept in a chunk, while
// system_fingerprint null is dropped in both and moderation and service_tier nulls stay in both. A
// reply message always writes content and refusal, as null when they are absent. created holds the
// largest u64, 18446744073709551615, and keeps every digit.
TEST(ChatRecordsTest, NullAbsentAndKeyOrderOfRepliesAndChunks) {
  // In the rows below, a delta drops a null role, refusal and content in its written form but
  // keeps an empty function_call object. A tool-call fragment drops a null arguments.
  // Log-probability entries write a missing bytes as null, and a logprob of 0.000001 comes back as
  // 1e-6. Moderation category maps are written in name order, as in {"b":1,"a":0.25} becoming
  // {"a":0.25,"b":1.0}, and a repeated name keeps its last value.
  run({
      {"reply top level", reply,
       R"({"z":0,"usage":null,"system_fingerprint":null,"service_tier":null,"moderation":null,"object":"chat.completion","model":"m","created":18446744073709551615,"choices":[],"id":"a"})",
       R"({"id":"a","choices":[],"created":18446744073709551615,"model":"m","object":"chat.completion","moderation":null,"service_tier":null,"z":0})"},
      {"reply choices and messages", reply,
       R"({"id":"a","created":1,"model":"m","object":"o","choices":[{"message":{"role":"assistant"},"index":0,"finish_reason":"stop"},{"finish_reason":"stop","index":1,"logprobs":null,"message":{"tool_calls":null,"annotations":[],"audio":null,"function_call":null,"content":null,"role":"assistant","reasoning_content":"r"}}]})",
       R"({"id":"a","choices":[{"finish_reason":"stop","index":0,"message":{"content":null,"refusal":null,"role":"assistant"}},{"finish_reason":"stop","index":1,"logprobs":null,"message":{"content":null,"refusal":null,"role":"assistant","annotations":[],"audio":null,"function_call":null,"reasoning_content":"r"}}],"created":1,"model":"m","object":"o"})"},
      {"chunk top level and choices", chunk,
       R"({"object":"o","model":"m","created":1,"id":"c","choices":[{"index":0,"delta":{}},{"x":1,"logprobs":null,"finish_reason":null,"delta":{"role":null},"index":0}],"usage":null,"service_tier":null,"moderation":null,"system_fingerprint":null})",
       R"({"id":"c","choices":[{"delta":{},"finish_reason":null,"index":0},{"delta":{},"finish_reason":null,"index":0,"logprobs":null,"x":1}],"created":1,"model":"m","object":"o","moderation":null,"service_tier":null,"usage":null})"},
      {"delta and tool-call fragments", written<ChatCompletionStreamResponseDelta>,
       R"({"tool_calls":[{"custom":{},"type":"function","function":{"x":0,"name":"f","arguments":null},"id":"x","index":4294967295},{"index":1}],"role":null,"refusal":null,"function_call":{},"content":null})",
       R"({"content":null,"function_call":{},"refusal":null,"tool_calls":[{"index":4294967295,"id":"x","function":{"name":"f","x":0},"type":"function","custom":{}},{"index":1}]})"},
      {"empty tool-call list is kept, null one dropped", written<ChatCompletionStreamResponseDelta>,
       R"({"tool_calls":[],"function_call":null})", R"({"tool_calls":[]})"},
      {"usage with details", written<CompletionUsage>,
       R"({"total_tokens":8,"prompt_tokens":5,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":null,"cache_write_tokens":7,"x":1,"audio_tokens":0},"completion_tokens_details":null,"y":2})",
       R"({"completion_tokens":3,"prompt_tokens":5,"total_tokens":8,"prompt_tokens_details":{"audio_tokens":0,"cache_write_tokens":7,"x":1},"y":2})"},
      {"log-probabilities", written<ChoiceLogprobs>,
       R"({"refusal":null,"content":[{"top_logprobs":[{"logprob":-2,"token":"b","top_logprobs":1}],"logprob":-1,"token":"a","x":0},{"token":"c","bytes":[],"logprob":-0.5,"top_logprobs":[]},{"token":"d","bytes":[104,105],"logprob":0.000001,"top_logprobs":[]}]})",
       R"({"content":[{"token":"a","bytes":null,"logprob":-1.0,"top_logprobs":[{"token":"b","bytes":null,"logprob":-2.0,"top_logprobs":1}],"x":0},{"token":"c","bytes":[],"logprob":-0.5,"top_logprobs":[]},{"token":"d","bytes":[104,105],"logprob":1e-6,"top_logprobs":[]}],"refusal":null})"},
      {"empty log-probabilities", written<ChoiceLogprobs>, R"({})", R"({})"},
      {"moderation: declared keys first, category maps by name, a repeated name holds its last value",
       written<ChatCompletionModeration>,
       R"({"note":1,"output":{"type":"t","message":"x","code":"c"},"input":{"type":"t","results":[{"type":"t","model":"m","flagged":false,"category_scores":{"b":1,"a":0.25},"category_applied_input_types":{"a":[]},"categories":{"b":true,"a":true,"a":false}}],"model":"m"}})",
       R"({"input":{"model":"m","results":[{"categories":{"a":false,"b":true},"category_applied_input_types":{"a":[]},"category_scores":{"a":0.25,"b":1.0},"flagged":false,"model":"m","type":"t"}],"type":"t"},"output":{"code":"c","message":"x","type":"t"},"note":1})"},
      {"reply message annotations and audio", written<ChatCompletionResponseMessage>,
       R"({"audio":{"transcript":"t","expires_at":18446744073709551615,"data":"d","id":"i"},"annotations":[{"url_citation":{"url":"u","title":"t","start_index":4294967295,"end_index":0},"type":"other"}],"role":"assistant"})",
       R"({"content":null,"refusal":null,"role":"assistant","annotations":[{"type":"other","url_citation":{"end_index":0,"start_index":4294967295,"title":"t","url":"u"}}],"audio":{"id":"i","data":"d","expires_at":18446744073709551615,"transcript":"t"}})"},
  });
}

// Each union tries its alternatives in a fixed order and takes the first that reads. The "type"
// text does not steer the choice: a part typed "input_audio" that carries a text string reads as
// variant 0. When nothing matches and there is no fallback, the refusal points at the last
// character of the whole value: "call" fails at column 6, its closing quote.
TEST(ChatRecordsTest, UnionsTryTheirVariantsInOrder) {
  // The alternatives come out as text 0, image 1, audio 2, file 3, refusal 4, and a fallback 5
  // that writes the input back unchanged. A repeated "text" key defeats variant 0 and lands in 5
  // holding the last value.
  constexpr Form part = variant_of<ChatCompletionRequestMessageContentPart>;
  // Only two alternatives, function 0 then custom 1, with no fallback. A null type, a missing
  // arguments field or a repeated id refuses the whole call.
  constexpr Form call = variant_of<ChatCompletionMessageToolCallUnion>;
  // Named choice 0, mode string 1 (the empty string included), then a fallback 2 that keeps
  // numbers, bools and incomplete objects unchanged.
  constexpr Form choice = variant_of<ChatCompletionToolChoiceOption>;
  // Schema format 0 needs a name and a boolean or null strict; otherwise a string type is enough
  // for simple format 1. A bare string, an empty object or a number type matches neither.
  constexpr Form format = variant_of<ChatCompletionResponseFormat>;
  // A single string is 0 and a list is 1. A list is all strings or refused, so ["a",1] fails at
  // column 7, the offending number.
  constexpr Form stop = variant_of<ChatCompletionStop>;
  // A string is 0. Any array is 1 whatever its elements hold, as [5] shows, because a part falls
  // back to variant 5. An object fails at column 2, its closing brace.
  constexpr Form content = variant_of<ChatCompletionRequestMessageContent>;
  // Results 0 is tried first and needs model, results and type. Error 1 reads code, message and
  // type, and keeps a results value it cannot use, such as "none". A result with a text flag or a
  // null category fails both.
  constexpr Form outcome = variant_of<ModerationOutcome>;
  run({
      {"text part, keys reordered", part, R"({"text":"hi","type":"text"})", R"(0 {"type":"text","text":"hi"})"},
      {"text wins over a well-formed audio part", part,
       R"({"type":"input_audio","input_audio":{"data":"d","format":"wav"},"text":"t"})",
       R"(0 {"type":"input_audio","text":"t","input_audio":{"data":"d","format":"wav"}})"},
      {"text part keeps a repeated undeclared key once", part, R"({"type":"text","x":1,"text":"a","x":2})",
       R"(0 {"type":"text","text":"a","x":2})"},
      {"image part drops a null detail", part, R"({"type":"image_url","image_url":{"detail":null,"url":"u","k":1}})",
       R"(1 {"type":"image_url","image_url":{"url":"u","k":1}})"},
      {"audio part", part, R"({"input_audio":{"format":"wav","data":"d"},"type":"input_audio"})",
       R"(2 {"type":"input_audio","input_audio":{"data":"d","format":"wav"}})"},
      {"file part with an empty file", part, R"({"type":"file","file":{}})", R"(3 {"type":"file","file":{}})"},
      {"refusal part", part, R"({"refusal":"no","type":"refusal"})", R"(4 {"type":"refusal","refusal":"no"})"},
      {"text wins over refusal", part, R"({"type":"refusal","refusal":"no","text":"t"})",
       R"(0 {"type":"refusal","text":"t","refusal":"no"})"},
      {"text without text is kept as it came", part, R"({"x":1,"type":"text"})", R"(5 {"x":1,"type":"text"})"},
      {"a number type is kept as it came", part, R"({"type":5,"text":"x"})", R"(5 {"type":5,"text":"x"})"},
      {"a bare image address is kept as it came", part, R"({"type":"image_url","image_url":"http://x"})",
       R"(5 {"type":"image_url","image_url":"http://x"})"},
      {"a number file_id is kept as it came", part, R"({"type":"file","file":{"file_id":5}})",
       R"(5 {"type":"file","file":{"file_id":5}})"},
      {"text given twice is no text part", part, R"({"type":"text","text":"a","text":"b"})",
       R"(5 {"type":"text","text":"b"})"},
      {"null item", part, "null", "5 null"},
      {"array item", part, "[1,{}]", "5 [1,{}]"},

      {"function call, keys reordered", call, R"({"type":"function","function":{"name":"f","arguments":"{}","x":1},"id":"c"})",
       R"(0 {"id":"c","type":"function","function":{"arguments":"{}","name":"f","x":1}})"},
      {"the type text plays no part", call, R"({"id":"c","type":"custom","function":{"arguments":"","name":"f"}})",
       R"(0 {"id":"c","type":"custom","function":{"arguments":"","name":"f"}})"},
      {"function wins over custom", call,
       R"({"id":"c","custom":{"input":"i","name":"n"},"type":"t","function":{"arguments":"","name":"f"}})",
       R"(0 {"id":"c","type":"t","function":{"arguments":"","name":"f"},"custom":{"input":"i","name":"n"}})"},
      {"unusable function, custom call", call, R"({"id":"c","function":null,"type":"custom","custom":{"name":"n","input":"i"},"k":[]})",
       R"(1 {"id":"c","type":"custom","custom":{"input":"i","name":"n"},"function":null,"k":[]})"},
      {"id given twice", call, R"({"id":"a","id":"b","type":"function","function":{"arguments":"","name":"f"}})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 76"},
      {"null type", call, R"({"id":"a","type":null,"function":{"arguments":"","name":"f"}})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 61"},
      {"function without arguments", call, R"({"id":"a","type":"function","function":{"name":"f"}})",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 52"},
      {"a string item", call, R"("call")",
       "data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column 6"},

      {"named choice", choice, R"({"function":{"x":0,"name":"f"},"type":"function","y":1})",
       R"(0 {"type":"function","function":{"name":"f","x":0},"y":1})"},
      {"mode", choice, R"("auto")", R"(1 "auto")"},
      {"empty mode", choice, R"("")", R"(1 "")"},
      {"named choice without a name is kept as it came", choice, R"({"type":"function","function":{}})",
       R"(2 {"type":"function","function":{}})"},
      {"a number", choice, "5", "2 5"},
      {"a bool", choice, "true", "2 true"},

      {"simple format", format, R"({"type":"json_object","x":[]})", R"(1 {"type":"json_object","x":[]})"},
      {"schema format with a null strict", format,
       R"({"json_schema":{"strict":null,"schema":{"b":1,"a":2},"name":"n","description":null},"type":"json_schema"})",
       R"(0 {"type":"json_schema","json_schema":{"name":"n","schema":{"b":1,"a":2},"strict":null}})"},
      {"schema without a name falls back to simple", format, R"({"type":"json_schema","json_schema":{"schema":{}}})",
       R"(1 {"type":"json_schema","json_schema":{"schema":{}}})"},
      {"schema with a text strict falls back to simple", format,
       R"({"json_schema":{"name":"n","strict":"yes"},"type":"json_schema"})",
       R"(1 {"type":"json_schema","json_schema":{"name":"n","strict":"yes"}})"},
      {"a string format", format, R"("text")",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat at line 1 column 6"},
      {"an empty object format", format, "{}",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat at line 1 column 2"},
      {"a number type", format, R"({"type":1})",
       "data did not match any variant of untagged enum ChatCompletionResponseFormat at line 1 column 10"},

      {"single stop", stop, R"("x")", R"(0 "x")"},
      {"empty stop list", stop, "[]", "1 []"},
      {"stop list with a number", stop, R"(["a",1])",
       "data did not match any variant of untagged enum ChatCompletionStop at line 1 column 7"},
      {"text content", content, R"("hi")", R"(0 "hi")"},
      {"parts content keeps any element", content, "[5]", "1 [5]"},
      {"object content", content, "{}",
       "data did not match any variant of untagged enum ChatCompletionRequestMessageContent at line 1 column 2"},

      {"results win over an error", outcome, R"({"model":"m","results":[],"type":"t","code":"c","message":"x"})",
       R"(0 {"model":"m","results":[],"type":"t","code":"c","message":"x"})"},
      {"error keeps unreadable results", outcome, R"({"code":"c","message":"x","type":"t","results":"none"})",
       R"(1 {"code":"c","message":"x","type":"t","results":"none"})"},
      {"results without type", outcome, R"({"model":"m","results":[]})",
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 26"},
      {"a result with a text flag", outcome,
       R"({"model":"m","type":"t","results":[{"categories":{},"category_applied_input_types":{},"category_scores":{},"flagged":"true","model":"m","type":"t"}]})",
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 149"},
      {"a null category", outcome,
       R"({"model":"m","type":"t","results":[{"categories":{"a":null},"category_applied_input_types":{},"category_scores":{},"flagged":true,"model":"m","type":"t"}]})",
       "data did not match any variant of untagged enum ModerationOutcome at line 1 column 155"},
      {"null", outcome, "null", "data did not match any variant of untagged enum ModerationOutcome at line 1 column 4"},
  });
}

// Builds a request whose undeclared key x holds the given number of nested arrays. With the outer
// object that is one more level: nested(126) gives 127 levels in all, which is accepted, and
// nested(127) gives 128, which is refused.
std::string nested(int arrays) {
  // The prefix {"messages":[],"x": is 19 characters long. So in nested(127) the 127th opening
  // bracket sits at column 19+127=146, which is the position the 128-level refusal reports.
  return R"({"messages":[],"x":)" + std::string(arrays, '[') + std::string(arrays, ']') + "}";
}

TEST(ChatRecordsTest, RefusalsCarryTheirPositions) {
  // Read on its own, so refusals inside log-probability entries report columns within this smaller
  // document. Each byte must be an integer from 0 to 255, so 256, -1, 5.0 and null are all
  // refused.
  constexpr Form logprobs = written<ChoiceLogprobs>;
  // Needs role. A duplicate content key is refused even when both values are null, and one bad
  // tool call after a valid one refuses the whole message at the end of the bad item.
  constexpr Form message = written<ChatCompletionResponseMessage>;
  // Chunk rows below show that "ID" does not stand in for "id", and that a second object after a
  // complete one counts as trailing characters at its first brace.
  run({
      {"empty request", request, "", "refused: EOF while parsing a value at line 1 column 0"},
      {"array request", request, "[]",
       "refused: invalid type: sequence, expected struct CreateChatCompletionRequest at line 1 column 1"},
      {"no messages", request, R"({"model":"m"})", "refused: missing field `messages` at line 1 column 13"},
      {"null model", request, R"({"model":null,"messages":[]})",
       "refused: invalid type: null, expected a string at line 1 column 13"},
      {"max_tokens too large", request, R"({"messages":[],"max_tokens":4294967296})",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 38"},
      {"max_tokens negative", request, R"({"messages":[],"max_tokens":-1})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 30"},
      {"max_tokens fraction", request, R"({"messages":[],"max_tokens":1.5})",
       "refused: invalid type: floating point `1.5`, expected u32 at line 1 column 31"},
      {"max_tokens text", request, R"({"messages":[],"max_tokens":"5"})",
       "refused: invalid type: string \"5\", expected u32 at line 1 column 31"},
      {"temperature text", request, R"({"messages":[],"temperature":"hot"})",
       "refused: invalid type: string \"hot\", expected f64 at line 1 column 34"},
      {"stop with a number", request, R"({"messages":[],"stop":["a",1]})",
       "refused: data did not match any variant of untagged enum ChatCompletionStop at line 1 column 29"},
      {"number content", request, R"({"messages":[{"role":"user","content":5}]})",
       "refused: data did not match any variant of untagged enum ChatCompletionRequestMessageContent at line 1 "
       "column 39"},
      {"a declared key twice, the first null", request, R"({"stream":null,"stream":true,"messages":[]})",
       "refused: duplicate field `stream` at line 1 column 24"},
      {"a declared key spelled with an escape", request, R"({"mod\u0065l":"m","model":"n","messages":[]})",
       "refused: duplicate field `model` at line 1 column 26"},
      {"trailing characters", request, R"({"messages":[]} x)", "refused: trailing characters at line 1 column 17"},
      {"missing role on the third line", request, "{\n  \"messages\": [\n    {\"content\": \"hi\"}\n  ]\n}",
       "refused: missing field `role` at line 3 column 21"},
      {"text response format", request, R"({"messages":[],"response_format":"text"})",
       "refused: data did not match any variant of untagged enum ChatCompletionResponseFormat at line 1 column 39"},
      {"text tool", request, R"({"messages":[],"tools":["x"]})",
       "refused: invalid type: string \"x\", expected struct ChatCompletionTool at line 1 column 27"},
      {"tool without type", request, R"({"messages":[],"tools":[{"function":{"name":"f"}}]})",
       "refused: missing field `type` at line 1 column 49"},
      {"function without name", request, R"({"messages":[],"tools":[{"type":"function","function":{}}]})",
       "refused: missing field `name` at line 1 column 56"},
      {"function as array", request, R"({"messages":[],"tools":[{"type":"function","function":[]}]})",
       "refused: invalid type: sequence, expected struct FunctionObject at line 1 column 55"},
      {"text strict", request, R"({"messages":[],"tools":[{"type":"f","function":{"name":"f","strict":"yes"}}]})",
       "refused: invalid type: string \"yes\", expected a boolean at line 1 column 73"},
      {"127 levels", request, nested(126), R"({"model":"","messages":[],"x":)" + std::string(126, '[') +
                                               std::string(126, ']') + "}"},
      {"128 levels", request, nested(127), "refused: recursion limit exceeded at line 1 column 146"},

      {"null choices", reply, R"({"id":"a","choices":null})",
       "refused: invalid type: null, expected a sequence at line 1 column 24"},
      {"negative created", reply, R"({"id":"a","created":-1})",
       "refused: invalid value: integer `-1`, expected u64 at line 1 column 22"},
      {"fraction created", reply, R"({"id":"a","created":1.5})",
       "refused: invalid type: floating point `1.5`, expected u64 at line 1 column 23"},
      {"first missing key in declared order", reply, R"({"created":1,"object":"o","choices":[]})",
       "refused: missing field `id` at line 1 column 39"},
      {"id twice", reply, R"({"id":"a","id":"b"})", "refused: duplicate field `id` at line 1 column 15"},
      {"null message", reply, R"({"choices":[{"message":null}]})",
       "refused: invalid type: null, expected struct ChatCompletionResponseMessage at line 1 column 27"},
      {"index too large", reply, R"({"choices":[{"index":4294967296}]})",
       "refused: invalid value: integer `4294967296`, expected u32 at line 1 column 31"},
      {"array usage", reply, R"({"usage":[]})",
       "refused: invalid type: sequence, expected struct CompletionUsage at line 1 column 10"},
      {"usage without total", reply, R"({"usage":{"prompt_tokens":5,"completion_tokens":3}})",
       "refused: missing field `total_tokens` at line 1 column 50"},
      {"fraction count", reply, R"({"usage":{"completion_tokens":3.0}})",
       "refused: invalid type: floating point `3.0`, expected u32 at line 1 column 33"},
      {"array details", reply, R"({"usage":{"completion_tokens_details":[]}})",
       "refused: invalid type: sequence, expected struct CompletionTokensDetails at line 1 column 39"},
      {"moderation without output", reply, R"({"moderation":{"input":{"code":"c","message":"m","type":"t"}}})",
       "refused: missing field `output` at line 1 column 61"},
      {"null outcome", reply, R"({"moderation":{"input":null}})",
       "refused: data did not match any variant of untagged enum ModerationOutcome at line 1 column 27"},
      {"text logprobs", reply, R"({"choices":[{"logprobs":"x"}]})",
       "refused: invalid type: string \"x\", expected struct ChoiceLogprobs at line 1 column 27"},

      {"byte too large", logprobs, R"({"content":[{"token":"a","bytes":[256]}]})",
       "refused: invalid value: integer `256`, expected u8 at line 1 column 37"},
      {"negative byte", logprobs, R"({"content":[{"token":"a","bytes":[-1]}]})",
       "refused: invalid value: integer `-1`, expected u8 at line 1 column 36"},
      {"fraction byte", logprobs, R"({"content":[{"token":"a","bytes":[5.0]}]})",
       "refused: invalid type: floating point `5.0`, expected u8 at line 1 column 37"},
      {"null byte", logprobs, R"({"content":[{"token":"a","bytes":[null]}]})",
       "refused: invalid type: null, expected u8 at line 1 column 38"},
      {"text bytes", logprobs, R"({"content":[{"token":"a","bytes":"hi"}]})",
       "refused: invalid type: string \"hi\", expected a sequence at line 1 column 37"},
      {"null top_logprobs", logprobs, R"({"content":[{"token":"a","logprob":0,"top_logprobs":null}]})",
       "refused: invalid type: null, expected a sequence at line 1 column 56"},
      {"no token, no logprob", logprobs, R"({"content":[{"bytes":null}]})",
       "refused: missing field `token` at line 1 column 26"},
      {"no logprob", logprobs, R"({"content":[{"token":"a"}]})", "refused: missing field `logprob` at line 1 column 25"},
      {"token twice", logprobs, R"({"content":[{"token":"a","token":"b"}]})",
       "refused: duplicate field `token` at line 1 column 33"},
      {"bytes twice, the first null", logprobs, R"({"content":[{"bytes":null,"bytes":[1]}]})",
       "refused: duplicate field `bytes` at line 1 column 34"},
      {"array list", logprobs, R"({"content":{}})", "refused: invalid type: map, expected a sequence at line 1 column 12"},

      {"null role", message, R"({"role":null})", "refused: invalid type: null, expected a string at line 1 column 12"},
      {"no role", message, R"({"content":"a"})", "refused: missing field `role` at line 1 column 15"},
      {"content twice, both null", message, R"({"content":null,"content":null})",
       "refused: duplicate field `content` at line 1 column 26"},
      {"annotation without citation", message, R"({"role":"a","annotations":[{"type":"url_citation"}]})",
       "refused: missing field `url_citation` at line 1 column 50"},
      {"annotations as map", message, R"({"role":"a","annotations":{}})",
       "refused: invalid type: map, expected a sequence at line 1 column 27"},
      {"negative end index", written<AnnotationURLCitation>, R"({"end_index":-1})",
       "refused: invalid value: integer `-1`, expected u32 at line 1 column 15"},
      {"empty audio", message, R"({"role":"a","audio":{}})", "refused: missing field `id` at line 1 column 22"},
      {"negative expiry", written<ChatCompletionAudio>, R"({"expires_at":-1})",
       "refused: invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {"empty function call", message, R"({"role":"a","function_call":{}})",
       "refused: missing field `arguments` at line 1 column 30"},
      {"a text tool call after a valid one", message,
       R"({"role":"a","tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}},"x"]})",
       "refused: data did not match any variant of untagged enum ChatCompletionMessageToolCallUnion at line 1 column "
       "99"},

      {"null delta", chunk, R"({"choices":[{"delta":null}]})",
       "refused: invalid type: null, expected struct ChatCompletionStreamResponseDelta at line 1 column 25"},
      {"null index", chunk, R"({"choices":[{"index":null}]})",
       "refused: invalid type: null, expected u32 at line 1 column 25"},
      {"empty choice", chunk, R"({"choices":[{}]})", "refused: missing field `delta` at line 1 column 14"},
      {"id in capitals is undeclared", chunk, R"({"ID":"x","choices":[],"created":1,"model":"m","object":"o"})",
       "refused: missing field `id` at line 1 column 60"},
      {"fragment without index", chunk, R"({"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})",
       "refused: missing field `index` at line 1 column 46"},
      {"text fragment function", chunk, R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"s"}]}}]})",
       "refused: invalid type: string \"s\", expected struct ToolCallChunkFunction at line 1 column 61"},
      {"number fragment", chunk, R"({"choices":[{"delta":{"tool_calls":[5]}}]})",
       "refused: invalid type: integer `5`, expected struct ChatCompletionMessageToolCallChunk at line 1 column 37"},
      {"text function call", chunk, R"({"choices":[{"delta":{"function_call":"f"}}]})",
       "refused: invalid type: string \"f\", expected struct DeltaFunctionCall at line 1 column 41"},
      {"delta content twice", chunk, R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",
       "refused: duplicate field `content` at line 1 column 46"},
      {"whitespace only", chunk, " \t\n ", "refused: EOF while parsing a value at line 2 column 1"},
      {"a second object", chunk, R"({"id":"a","choices":[],"created":1,"model":"m","object":"o"}{})",
       "refused: trailing characters at line 1 column 61"},
  });
}

}  // namespace
}  // namespace norvane::protocol::openai_compat
