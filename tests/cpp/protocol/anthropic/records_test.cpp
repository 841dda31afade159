// The records' rules beyond dispatch: absent against null, the refusals of a reply read from text, untagged
// unions' trial order, and the member order of records built in code.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/anthropic_records.hpp"

namespace norvane::protocol::anthropic {
namespace {

using testing::Case;
using testing::run;
using testing::Via;
using testing::written;

// A reply whose usage (and anything after it) is `tail`.
std::string reply_with(std::string_view tail) {
  // Splices tail in raw after "usage": and closes the object, so a tail can carry further reply
  // members after usage, as in the case adding "x":[], or be a deliberately bad usage value. The
  // head leaves out stop_reason and stop_sequence.
  return R"({"id":"m","type":"message","role":"assistant","content":[],"model":"x","usage":)" + std::string(tail) +
         "}";
}
// The text a reply_with reply is expected to be written back as: the same head with stop_reason
// and stop_sequence added as null before usage. Each case appends the written usage and the
// closing brace.
const std::string kWrittenHead =
    R"({"id":"m","type":"message","role":"assistant","content":[],"model":"x","stop_reason":null,"stop_sequence":null,"usage":)";

// Comparing each input with its expectation shows which fields keep null apart from absent. Block
// cache_control, document title, delta usage input_tokens, and the reply usage's
// cache_read_input_tokens and output_tokens_details keep an explicit null. A null thinking
// signature, tool_result content or is_error, cache ttl, thinking display, format schema or effort
// is dropped as if it were absent.
TEST(AnthropicRecords, AbsentAndNullAreToldApartWhereTheFieldIsTristate) {
  // Unknown members are kept and written after the known ones, as the cache_control k and the
  // usage k show. Known fields come out in an order of their own rather than the input's, as the
  // message_delta usage row shows: output_tokens, cache_read_input_tokens, output_tokens_details.
  // The u32 maximum 4294967295 still reads.
  static const Case cases[] = {
      {Via::Block, R"({"type":"text","text":"","cache_control":null})", ""},
      {Via::Block, R"({"type":"document","source":{"type":"url","url":"u"},"title":null})", ""},
      {Via::Block, R"({"type":"document","source":{"type":"url","url":"u"},"title":""})", ""},
      {Via::Block, R"({"type":"thinking","thinking":"t","signature":null})", R"({"type":"thinking","thinking":"t"})"},
      {Via::Block, R"({"type":"tool_result","tool_use_id":"t","content":null,"is_error":null})",
       R"({"type":"tool_result","tool_use_id":"t"})"},
      {Via::Block, R"({"type":"tool_result","tool_use_id":"t","content":"","is_error":false})", ""},
      {Via::Block, R"({"type":"tool_use","id":"i","name":"n","input":3,"cache_control":null})", ""},
      {Via::Block, R"({"type":"image","source":{"type":"url","url":"u"},"cache_control":{"type":"ephemeral","ttl":null}})",
       R"({"type":"image","source":{"type":"url","url":"u"},"cache_control":{"type":"ephemeral"}})"},
      {Via::Block, R"({"type":"text","text":"a","cache_control":{"type":"x","ttl":"1h","k":{"n":[1]}}})", ""},
      {Via::Block, R"({"type":"text","text":"a","cache_control":{"ttl":"1h"}})", "error: missing field `type`"},
      {Via::Block, R"({"type":"text","text":"a","cache_control":[]})",
       "error: invalid type: sequence, expected struct CacheControl"},
      {Via::Event, R"({"type":"message_delta","delta":{},"usage":{"output_tokens":0}})", ""},
      {Via::Event, R"({"type":"message_delta","delta":{"stop_reason":null},"usage":{"output_tokens":1,"input_tokens":null}})", ""},
      {Via::Event,
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens_details":{"x":1},"cache_read_input_tokens":2,"output_tokens":1}})",
       R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1,"cache_read_input_tokens":2,"output_tokens_details":{"x":1}}})"},
      {Via::OutputConfig, R"({"format":{"schema":null,"type":"json_schema"},"effort":null})",
       R"({"format":{"type":"json_schema"}})"},
      {Via::Thinking, R"({"type":"adaptive","display":null})", R"({"type":"adaptive"})"},
      // The reply's stop fields are plain optionals: missing and null read alike and are written as null.
      {Via::Reply, reply_with(R"({"input_tokens":1,"output_tokens":2})"),
       kWrittenHead + R"({"input_tokens":1,"output_tokens":2}})"},
      {Via::ReplyValue,
       R"({"id":"m","type":"message","role":"user","content":[],"model":"x","stop_reason":null,"usage":{"input_tokens":1,"output_tokens":2}})",
       R"({"id":"m","type":"message","role":"user","content":[],"model":"x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}})"},
      {Via::Reply,
       reply_with(R"({"cache_read_input_tokens":null,"output_tokens_details":{},"k":1,"input_tokens":4294967295,"output_tokens":0})"),
       kWrittenHead +
           R"({"input_tokens":4294967295,"output_tokens":0,"cache_read_input_tokens":null,"output_tokens_details":{},"k":1}})"},
      {Via::Reply, reply_with(R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":null}, "x":[])"),
       kWrittenHead + R"({"input_tokens":1,"output_tokens":2,"output_tokens_details":null},"x":[]})"},
  };
  run(cases);
}

// A wrong value is refused before any missing field is named: {"content":null} and {"id":5} lack
// every required field yet report the bad type. Missing fields are named as id, then model, then
// usage as the rows supply more of the head, and inside usage input_tokens comes before
// output_tokens. A repeated key is refused at any level. Token counts accept only integers from 0
// to 4294967295; -1, 1.0, a string and null are each refused.
TEST(AnthropicRecords, ReplyTextRefusalsAreTheReadersMessagesWithAPosition) {
  static const Case cases[] = {
      {Via::Reply, "", "error: EOF while parsing a value"},
      {Via::Reply, " \n ", "error: EOF while parsing a value"},
      {Via::Reply, " [1]", "error: invalid type: sequence, expected struct Message"},
      {Via::Reply, "x", "error: expected value"},
      {Via::Reply, reply_with(R"({"input_tokens":1,"output_tokens":2})") + " {}", "error: trailing characters"},
      {Via::Reply, R"({"id":"a","id":"b"})", "error: duplicate field `id`"},
      {Via::Reply, reply_with(R"({"input_tokens":1,"input_tokens":1})"), "error: duplicate field `input_tokens`"},
      {Via::Reply, R"({"usage":{"input_tokens":1,"output_tokens":1}})", "error: missing field `id`"},
      {Via::Reply, R"({"id":"m","type":"message","role":"assistant","content":[]})", "error: missing field `model`"},
      {Via::Reply, R"({"id":"m","type":"message","role":"assistant","content":[],"model":"x"})",
       "error: missing field `usage`"},
      {Via::Reply, reply_with("{}"), "error: missing field `input_tokens`"},
      {Via::Reply, reply_with(R"({"input_tokens":1})"), "error: missing field `output_tokens`"},
      {Via::Reply, reply_with(R"({"input_tokens":4294967296})"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {Via::Reply, reply_with(R"({"input_tokens":-1})"), "error: invalid value: integer `-1`, expected u32"},
      {Via::Reply, reply_with(R"({"input_tokens":1.0})"), "error: invalid type: floating point `1.0`, expected u32"},
      {Via::Reply, reply_with(R"({"input_tokens":"12"})"), R"(error: invalid type: string "12", expected u32)"},
      {Via::Reply, reply_with(R"({"input_tokens":null})"), "error: invalid type: null, expected u32"},
      {Via::Reply, reply_with(R"({"output_tokens_details":5})"),
       "error: invalid type: integer `5`, expected struct OutputTokensDetails"},
      {Via::Reply, reply_with("true"), "error: invalid type: boolean `true`, expected struct Usage"},
      {Via::Reply, R"({"content":null})", "error: invalid type: null, expected a sequence"},
      {Via::Reply, R"({"content":["x"]})", "error: missing field `type`"},
      {Via::Reply, R"({"id":5})", "error: invalid type: integer `5`, expected a string"},
      {Via::Reply, R"({"stop_reason":1})", "error: invalid type: integer `1`, expected a string"},
      // A failing block fails the reply; it does not become raw.
      {Via::Reply, R"({"content":[{"type":"text","text":"a"},{"type":"text"}]})", "error: missing field `text`"},
  };
  run(cases);
}

// The recursion budget counts the reply object as one level: 126 nested arrays under "deep" plus
// the reply make 127 levels and read, while 127 arrays make 128 and are refused.
TEST(AnthropicRecords, ReplyNestingStopsAtTheReadersBudget) {
  // Builds a reply whose extra member deep holds `arrays` nested empty arrays, e.g. 2 gives [[]].
  auto nested = [](int arrays) {
    return reply_with(R"({"input_tokens":1,"output_tokens":2},"deep":)" + std::string(arrays, '[') +
                      std::string(arrays, ']'));
  };
  // The reply object is the first level.
  EXPECT_TRUE(Message::parse(nested(126)));
  auto too_deep = Message::parse(nested(127));
  ASSERT_FALSE(too_deep);
  // The refusal keeps its text without a position suffix and flags separately that a position is
  // known.
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  EXPECT_TRUE(too_deep.error().has_position);
}

// Tool never refuses. An object that reads as a custom tool is rewritten with its fields in
// declared order and any type member moved last. One that does not, such as strict given as a
// string, a typed server tool or even the number 5, is expected back as given. ToolResultContent
// accepts a string or a block list, including an unknown block type, but a block without type
// fails every variant.
TEST(AnthropicRecords, UntaggedUnionsTryTheirVariantsInOrder) {
  static const Case cases[] = {
      {Via::ToolResultContent, R"("")", ""},
      {Via::ToolResultContent, "[]", ""},
      {Via::ToolResultContent, R"([{"type":"text","text":"a"},{"type":"mystery","k":[]}])", ""},
      {Via::ToolResultContent, "{}", "error: data did not match any variant of untagged enum ToolResultContent"},
      {Via::ToolResultContent, "5", "error: data did not match any variant of untagged enum ToolResultContent"},
      {Via::ToolResultContent, R"([{"text":"a"}])",
       "error: data did not match any variant of untagged enum ToolResultContent"},
      {Via::MessageContent, R"([{"type":"text","text":"a"},{"type":7}])",
       "error: data did not match any variant of untagged enum MessageContent"},
      {Via::SystemPrompt, "5", "error: data did not match any variant of untagged enum SystemPrompt"},
      {Via::SystemPrompt, R"("terse")", ""},
      // A tool that reads as a custom tool is written in declared order; anything else is kept as it came.
      {Via::Tool, R"({"input_schema":null,"name":"a"})", R"({"name":"a","input_schema":null})"},
      {Via::Tool, R"({"type":"custom","name":"a","input_schema":{}})", R"({"name":"a","input_schema":{},"type":"custom"})"},
      {Via::Tool, R"({"input_schema":{},"name":"a","strict":"yes"})", ""},
      {Via::Tool, R"({"type":"bash_20250124","name":"bash"})", ""},
      {Via::Tool, "5", ""},
      {Via::OutputConfig, R"({"format":{}})", "error: missing field `type`"},
      {Via::OutputConfig, R"({"format":5})", "error: invalid type: integer `5`, expected struct OutputFormat"},
  };
  run(cases);
}

// Written order follows the record's declaration, not the order of assignment: stream is set
// before system yet comes after it.
TEST(AnthropicRecords, RecordsBuiltInCodeAreWrittenInDeclaredOrder) {
  MessagesRequest minimal;
  minimal.model = "m";
  // A NaN temperature is written as null rather than left out.
  minimal.temperature = std::nan("");
  // Extra members are written after every known field.
  minimal.extra.put("metadata", json::Value(json::Object()));
  // A record with only model set still writes messages and max_tokens, as [] and 0; optionals left
  // unset are omitted.
  EXPECT_EQ(written(minimal), R"({"model":"m","messages":[],"max_tokens":0,"temperature":null,"metadata":{}})");
  // The named writer and the test's written helper must give identical text.
  EXPECT_EQ(MessagesRequest::write_json(minimal), written(minimal));

  MessagesRequest full;
  full.model = "m";
  full.max_tokens = 16;
  // Content held as a plain string is written as a JSON string, not as a block list.
  full.messages.push_back(RequestMessage{"user", MessageContent{std::string("hi")}, {}});
  // Tristate null members are written as null: cache_control on the tool use and the document
  // title both appear as null.
  full.messages.push_back(RequestMessage{
      "assistant",
      MessageContent{std::vector<ContentBlock>{
          ContentBlock{ToolUseBlock{"t1", "f", json::Value(json::Object()), json::Tristate<CacheControl>::null(), {}}},
          ContentBlock{DocumentBlock{Source{FileSource{"file_1", {}}}, json::Tristate<std::string>::null(), {}, {}}}}},
      {}});
  full.stream = false;
  full.system = SystemPrompt{std::string("be brief")};
  // A default json::Value input schema is written as null; the CacheControl extra stays empty, so
  // only type and ttl appear.
  full.tools = std::vector<Tool>{Tool{CustomTool{"f", "does f", json::Value(), true, CacheControl{"ephemeral", "1h", {}}, {}}}};
  // Selecting the None alternative writes type none together with disable_parallel_tool_use false.
  full.tool_choice.emplace().value.emplace<ToolChoice::None>(ToolChoiceMode{false, {}});
  full.thinking = ThinkingConfig{ThinkingDisabled{}};
  // A schema of nullopt is left out of the format entirely.
  full.output_config = OutputConfig{OutputFormat{"json_schema", std::nullopt, {}}, "low", {}};
  EXPECT_EQ(written(full),
            R"({"model":"m","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":[)"
            R"({"type":"tool_use","id":"t1","name":"f","input":{},"cache_control":null},)"
            R"({"type":"document","source":{"type":"file","file_id":"file_1"},"title":null}]}],)"
            R"("max_tokens":16,"system":"be brief","stream":false,)"
            R"("tools":[{"name":"f","description":"does f","input_schema":null,"strict":true,)"
            R"("cache_control":{"type":"ephemeral","ttl":"1h"}}],)"
            R"("tool_choice":{"type":"none","disable_parallel_tool_use":false},"thinking":{"type":"disabled"},)"
            R"("output_config":{"format":{"type":"json_schema"},"effort":"low"}})");
}

// A block list is read whole: one failing block fails the whole list, and an empty array reads as
// an empty list.
TEST(AnthropicRecords, BlockListsReadWholeOrNotAtAll) {
  // A tool_result whose content holds an unknown block type still reads and is written back
  // unchanged.
  auto list = ContentBlock::list_from_json(testing::value_of(
      R"([{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":[{"type":"x"}]}])"));
  ASSERT_TRUE(list) << list.error().display();
  std::string text;
  json::write(text, *list);
  EXPECT_EQ(text, R"([{"type":"text","text":"a"},{"type":"tool_result","tool_use_id":"t","content":[{"type":"x"}]}])");
  // The value writer must give the same text as the text writer.
  EXPECT_EQ(json::to_string(ContentBlock::list_to_json(*list)), text);

  // The error is that of the failing block alone, with no index or position in its display.
  auto second_fails = ContentBlock::list_from_json(testing::value_of(R"([{"type":"text","text":"a"},{"type":"text"}])"));
  ASSERT_FALSE(second_fails);
  EXPECT_EQ(second_fails.error().display(), "missing field `text`");
  // An object in place of the array is refused as a map, not tried as a single block.
  auto not_a_list = ContentBlock::list_from_json(testing::value_of(R"({"type":"text","text":"a"})"));
  ASSERT_FALSE(not_a_list);
  EXPECT_EQ(not_a_list.error().display(), "invalid type: map, expected a sequence");
  auto empty = ContentBlock::list_from_json(testing::value_of("[]"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Default details write {} because thinking_tokens starts absent; a null tristate writes
// thinking_tokens as null, and extras follow the known field.
TEST(AnthropicRecords, OutputTokensDetailsValueKeepsNullAndExtra) {
  EXPECT_EQ(json::to_string(OutputTokensDetails::to_json({})), "{}");
  OutputTokensDetails details{json::Tristate<std::uint32_t>::null(), {}};
  details.extra.put("k", json::Value(1));
  EXPECT_EQ(json::to_string(OutputTokensDetails::to_json(details)), R"({"thinking_tokens":null,"k":1})");
}

}  // namespace
}  // namespace norvane::protocol::anthropic
