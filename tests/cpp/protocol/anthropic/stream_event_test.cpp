// Reading one server-sent event's data: the reader's flags, the text around the value, the event records.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/anthropic_records.hpp"

namespace norvane::protocol::anthropic {
namespace {

using testing::Case;
using testing::run;
using testing::Via;

// The flag passed in is only ever set, never cleared. A message_stop or error event that reads
// sets it, while ping, a type differing only in case, or a text that fails to read leaves it as it
// was.
TEST(AnthropicStreamEvent, FinishedFollowsStopAndErrorEvents) {
  struct Row {
    std::string data;
    bool read;
    bool finished;
  };
  // Message_stop still reads, so an unknown type is accepted rather than refused, but only the
  // exact message_stop spelling ends the stream.
  const Row rows[] = {
      {R"({"type":"message_stop"})", true, true},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", true, true},
      {R"({"type":"ping"})", true, false},
      {R"({"type":"Message_stop"})", true, false},
      {R"({"type":"message_stop","x":)", false, false},
      // An error event that does not read is a decoding failure of the stream, not its end.
      {R"({"type":"error","error":{"type":"overloaded_error"}})", false, false},
  };
  for (const Row& row : rows) {
    bool finished = false;
    // The provider name passed here is carried into any decode error.
    auto event = MessageStreamEvent::parse(row.data, "anthropic", finished);
    EXPECT_EQ(event.ok(), row.read) << row.data;
    EXPECT_EQ(finished, row.finished) << row.data;

    // The flag is never cleared.
    bool still_finished = true;
    (void)MessageStreamEvent::parse(row.data, "anthropic", still_finished);
    // Starting from true, every row, including the failing ones, must leave the flag true.
    EXPECT_TRUE(still_finished) << row.data;
  }
}

// Only failures of the text itself (empty input, an unterminated object, trailing characters)
// carry a position; a record's own refusal does not. Trailing whitespace of any kind after the
// value is accepted.
TEST(AnthropicStreamEvent, OnlySyntaxAndTrailingTextFailuresCarryAPosition) {
  struct Row {
    std::string data;
    std::string message;  // empty: the event reads
    bool positioned;
  };
  // A non-object such as a string reads as lacking its type, and a non-string type names the
  // offending value.
  const Row rows[] = {
      {"", "EOF while parsing a value", true},
      {" \n ", "EOF while parsing a value", true},
      {R"({"type":"ping")", "EOF while parsing an object", true},
      {R"({"type":"ping"} {"type":"ping"})", "trailing characters", true},
      {"{\"type\":\"ping\"} \t\r\n ", "", false},
      // The record's own failure is reported before the text after it is looked at.
      {R"({"type":"message_start"} junk)", "missing field `message`", false},
      {R"({"type":5})", "`type` must be a string naming the variant, found 5", false},
      {R"("ping")", "missing field `type`", false},
  };
  // Line and column follow the reader's own counting; here only their presence matters.
  const std::regex position(" at line [0-9]+ column [0-9]+$");
  for (const Row& row : rows) {
    bool finished = false;
    auto event = MessageStreamEvent::parse(row.data, "anthropic", finished);
    if (row.message.empty()) {
      EXPECT_TRUE(event) << row.data;
      continue;
    }
    ASSERT_FALSE(event) << row.data;
    // Every refusal here must be the Decode alternative of Error.
    const auto* decode = event.error().get_if<Error::Decode>();
    ASSERT_NE(decode, nullptr) << row.data;
    EXPECT_EQ(decode->provider, "anthropic");
    std::smatch found;
    bool has_position = std::regex_search(decode->message, found, position);
    EXPECT_EQ(has_position, row.positioned) << decode->message;
    // The message is compared with any position suffix cut off, so rows state only the reader's
    // text.
    EXPECT_EQ(has_position ? decode->message.substr(0, found.position()) : decode->message, row.message) << row.data;
  }
  bool finished = false;
  // fmt() prefixes the message with the provider name, as "could not decode anthropic response: "
  // followed by the reader's text. An array, like a string, is read as lacking type.
  auto event = MessageStreamEvent::parse("[]", "anthropic", finished);
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().fmt(), "could not decode anthropic response: missing field `type`");
}

// Counts are u32 as in the reply, with 4294967295 accepted and larger, string, float or null
// values refused. A null content_block_delta delta is reported as missing its type, and members
// given out of order are written with type first.
TEST(AnthropicStreamEvent, EventRecordsReadTheirFieldsByTheCommonRules) {
  static const Case cases[] = {
      {Via::Event, R"({"type":"content_block_stop","index":4294967295})", ""},
      {Via::Event, R"({"index":3,"type":"content_block_stop"})", R"({"type":"content_block_stop","index":3})"},
      {Via::Event, R"({"type":"content_block_stop","index":4294967296})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {Via::Event, R"({"type":"content_block_stop","index":"0"})", R"(error: invalid type: string "0", expected u32)"},
      {Via::Event, R"({"type":"content_block_stop","index":0.0})",
       "error: invalid type: floating point `0.0`, expected u32"},
      {Via::Event, R"({"type":"content_block_stop","index":null})", "error: invalid type: null, expected u32"},
      {Via::Event, R"({"type":"content_block_start"})", "error: missing field `index`"},
      {Via::Event, R"({"type":"content_block_delta","index":0,"delta":null})", "error: missing field `type`"},
      {Via::Event, R"({"type":"message_delta"})", "error: missing field `delta`"},
      {Via::Event, R"({"type":"message_delta","delta":{}})", "error: missing field `usage`"},
      {Via::Event, R"({"type":"message_delta","delta":{},"usage":{}})", "error: missing field `output_tokens`"},
      {Via::Event, R"({"type":"message_delta","delta":5})", "error: invalid type: integer `5`, expected struct MessageDelta"},
      {Via::Event, R"({"type":"message_delta","delta":{},"usage":"x"})",
       R"(error: invalid type: string "x", expected struct MessageDeltaUsage)"},
      {Via::Event, R"({"type":"message_delta","delta":{"stop_reason":7}})",
       "error: invalid type: integer `7`, expected a string"},
      {Via::Event, R"({"type":"error"})", "error: missing field `error`"},
      {Via::Event, R"({"type":"error","error":{"type":"api_error"}})", "error: missing field `message`"},
      {Via::Event, R"({"type":"error","error":{"type":"api_error","message":null}})",
       "error: invalid type: null, expected a string"},
      {Via::Event, R"({"type":"error","error":[]})", "error: invalid type: sequence, expected struct ErrorBody"},
      {Via::Event, R"({"type":"message_start"})", "error: missing field `message`"},
      {Via::Event, R"({"type":"message_start","message":5})", "error: invalid type: integer `5`, expected struct Message"},
      {Via::Event, R"({"type":"message_start","message":{"type":"message"}})", "error: missing field `id`"},
      // Read from a parsed value, a repeated key is no refusal: the later value stands in the first place.
      {Via::Event,
       R"({"type":"message_start","message":{"id":"a","type":"message","role":"assistant","content":[],"model":"x","id":"b","usage":{"input_tokens":1,"output_tokens":0}}})",
       R"({"type":"message_start","message":{"id":"b","type":"message","role":"assistant","content":[],"model":"x","stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":0}}})"},
  };
  run(cases);
}

}  // namespace
}  // namespace norvane::protocol::anthropic
