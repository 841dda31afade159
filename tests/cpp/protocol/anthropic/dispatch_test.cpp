// The `type` dispatcher shared by every tagged union: its refusals, the raw `Other`, and the member order that
// taking `type` out leaves.
#include <gtest/gtest.h>

#include "protocol/anthropic/messages/message.hpp"
#include "support/anthropic_records.hpp"

namespace norvane::protocol::anthropic {
namespace {

using testing::Case;
using testing::run;
using testing::value_of;
using testing::Via;

// Every tagged union needs an object with a string type. A value that is not an object, or an
// object without type, is reported as a missing type field. A type of any other JSON kind is
// quoted in the message as compact JSON, for example ["ping"] or {"a":1}.
TEST(AnthropicDispatch, RefusesValuesWithoutAStringType) {
  static const Case cases[] = {
      {Via::Block, R"("text")", "error: missing field `type`"},
      {Via::Block, R"({"text":"a"})", "error: missing field `type`"},
      {Via::Source, "null", "error: missing field `type`"},
      {Via::Delta, "5", "error: missing field `type`"},
      {Via::Event, "true", "error: missing field `type`"},
      {Via::ToolChoice, "[]", "error: missing field `type`"},
      {Via::Thinking, "{}", "error: missing field `type`"},
      {Via::Block, R"({"type":7})", "error: `type` must be a string naming the variant, found 7"},
      {Via::Source, R"({"type":null})", "error: `type` must be a string naming the variant, found null"},
      {Via::Delta, R"({"type":true,"text":"a"})", "error: `type` must be a string naming the variant, found true"},
      {Via::Event, R"({"type":["ping"]})",
       R"(error: `type` must be a string naming the variant, found ["ping"])"},
      {Via::Thinking, R"({"type":{"a":1}})", R"(error: `type` must be a string naming the variant, found {"a":1})"},
  };
  run(cases);
}

// Tags are matched exactly. A different letter case, a trailing space or an empty string is no
// known variant, so the object is kept whole as Other with its members in their original order.
// Nothing is read from such a body, which is why the "many" budget passes here.
TEST(AnthropicDispatch, EmptyOrUndeclaredTagKeepsTheObjectWholeInItsOrder) {
  static const Case cases[] = {
      {Via::Block, R"({"id":"1","type":"server_tool_use","name":"x"})", ""},
      {Via::Block, R"({"type":"Text","text":"a"})", ""},
      {Via::Block, R"({"text":"a","type":"thinking "})", ""},
      {Via::Source, R"({"media_type":"a","type":"","data":"b"})", ""},
      {Via::Source, R"({"type":"BASE64","media_type":"a","data":"b"})", ""},
      {Via::Delta, R"({"type":"Text_delta","text":"a"})", ""},
      {Via::Event, R"({"k1":1,"type":"Ping"})", ""},
      {Via::ToolChoice, R"({"name":"x","type":"required"})", ""},
      // Nothing of an undeclared kind is read, so a body that would fail under a known tag passes.
      {Via::Thinking, R"({"type":"","budget_tokens":"many"})", ""},
  };
  run(cases);
}

// For a known variant, type is taken out with swap_take, so the last member moves into its slot.
// Writing then puts type first, the declared fields next, and unknown members in their new order.
// For example, type,text,k1,k2 leaves text,k1,k2 with k2 moved to the front, and it is written as
// type,text,k2,k1. When type is already last, nothing else moves.
TEST(AnthropicDispatch, TakingTypeOutMovesTheLastMemberIntoItsPlace) {
  static const Case cases[] = {
      {Via::Block, R"({"type":"text","text":"a","k1":1,"k2":2})", R"({"type":"text","text":"a","k2":2,"k1":1})"},
      {Via::Block, R"({"text":"a","k1":1,"k2":2,"type":"text"})", R"({"type":"text","text":"a","k1":1,"k2":2})"},
      {Via::Block, R"({"type":"tool_use","id":"i","k1":1,"name":"n","input":{},"k2":2})",
       R"({"type":"tool_use","id":"i","name":"n","input":{},"k2":2,"k1":1})"},
      {Via::Source, R"({"type":"url","url":"u","k1":1,"k2":2})", R"({"type":"url","url":"u","k2":2,"k1":1})"},
      {Via::Source, R"({"k1":1,"type":"file","k2":2,"file_id":"f"})",
       R"({"type":"file","file_id":"f","k1":1,"k2":2})"},
      {Via::Delta, R"({"type":"signature_delta","k1":1,"signature":"s","k2":2})",
       R"({"type":"signature_delta","signature":"s","k2":2,"k1":1})"},
      {Via::Delta, R"({"signature":"s","k1":1,"type":"signature_delta"})",
       R"({"type":"signature_delta","signature":"s","k1":1})"},
      {Via::Event, R"({"type":"ping","k1":1,"k2":2})", R"({"type":"ping","k2":2,"k1":1})"},
      {Via::ToolChoice, R"({"type":"any","disable_parallel_tool_use":true,"k":1})",
       R"({"type":"any","disable_parallel_tool_use":true,"k":1})"},
      // A key given twice keeps its first place and its last value: here `type` itself.
      {Via::Event, R"({"type":"ping","k":1,"type":"message_stop"})", R"({"type":"message_stop","k":1})"},
      {Via::Block, R"({"type":"text","text":"a","k":1,"k":2})", R"({"type":"text","text":"a","k":2})"},
  };
  run(cases);
}

// A known tag commits to its variant, so a body that fails to read is an error rather than a
// fallback to Other. A nested union given as null, like an image source, reports a missing type
// just as at the top level.
TEST(AnthropicDispatch, AVariantThatFailsToReadFailsInsteadOfBecomingOther) {
  static const Case cases[] = {
      {Via::Block, R"({"type":"text","text":null})", "error: invalid type: null, expected a string"},
      {Via::Block, R"({"type":"text"})", "error: missing field `text`"},
      {Via::Block, R"({"type":"image","source":null})", "error: missing field `type`"},
      {Via::Block, R"({"type":"image"})", "error: missing field `source`"},
      // Members are visited before required fields are counted.
      {Via::Block, R"({"type":"image","cache_control":5})",
       "error: invalid type: integer `5`, expected struct CacheControl"},
      {Via::Block, R"({"type":"image","cache_control":"x","source":{"type":"url","url":"u"}})",
       R"(error: invalid type: string "x", expected struct CacheControl)"},
      {Via::Block, R"({"type":"document","source":{"type":"base64"}})", "error: missing field `media_type`"},
      {Via::Block, R"({"type":"document","source":{"type":"text","media_type":"m"}})",
       "error: missing field `data`"},
      {Via::Block, R"({"type":"tool_use","name":5})", "error: invalid type: integer `5`, expected a string"},
      {Via::Block, R"({"type":"tool_use"})", "error: missing field `id`"},
      {Via::Block, R"({"type":"tool_use","id":"i","name":"n"})", "error: missing field `input`"},
      {Via::Block, R"({"type":"thinking","thinking":"t","signature":3})",
       "error: invalid type: integer `3`, expected a string"},
      {Via::Block, R"({"type":"redacted_thinking"})", "error: missing field `data`"},
      {Via::Block, R"({"type":"tool_result","is_error":"no","tool_use_id":"t"})",
       R"(error: invalid type: string "no", expected a boolean)"},
      {Via::Block, R"({"type":"tool_result"})", "error: missing field `tool_use_id`"},
      {Via::Source, R"({"type":"url","url":5})", "error: invalid type: integer `5`, expected a string"},
      {Via::Source, R"({"type":"file","file_id":null})", "error: invalid type: null, expected a string"},
      {Via::Delta, R"({"type":"text_delta"})", "error: missing field `text`"},
      {Via::Delta, R"({"type":"input_json_delta","partial_json":null})",
       "error: invalid type: null, expected a string"},
      {Via::Thinking, R"({"type":"enabled"})", "error: missing field `budget_tokens`"},
      {Via::Thinking, R"({"type":"enabled","budget_tokens":-1})", "error: invalid value: integer `-1`, expected u32"},
      {Via::ToolChoice, R"({"type":"tool"})", "error: missing field `name`"},
      {Via::ToolChoice, R"({"type":"auto","disable_parallel_tool_use":"yes"})",
       R"(error: invalid type: string "yes", expected a boolean)"},
      {Via::Event, R"({"type":"content_block_start","index":0,"content_block":null})",
       "error: missing field `type`"},
      {Via::Event, R"({"type":"content_block_delta","index":0,"delta":{"type":1}})",
       "error: `type` must be a string naming the variant, found 1"},
  };
  run(cases);
}

// The same bad block is read from text and from a Value. Only the text path can mark the error
// with a position.
TEST(AnthropicDispatch, FailuresCarryAPositionOnlyWhenTheReplyIsReadFromText) {
  const std::string_view reply =
      R"({"id":"m","type":"message","role":"assistant","content":[{"type":5}],"model":"x","usage":{}})";
  auto from_text = Message::parse(reply);
  ASSERT_FALSE(from_text);
  // message holds the bare text. From a Value, display shows exactly that text, since there is no
  // position to add.
  EXPECT_EQ(from_text.error().message, "`type` must be a string naming the variant, found 5");
  EXPECT_TRUE(from_text.error().has_position);

  auto from_value = json::from_value<Message>(value_of(reply));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().display(), "`type` must be a string naming the variant, found 5");
}

}  // namespace
}  // namespace norvane::protocol::anthropic
