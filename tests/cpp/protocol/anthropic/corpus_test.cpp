// Realistic replies, streams and requests read and written back unchanged.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "support/anthropic_records.hpp"

namespace norvane::protocol::anthropic {
namespace {

using testing::compact;
using testing::fixture;
using testing::value_of;
using testing::written;

// The same reply fixture is read two ways: from text with Message::parse and from a parsed Value
// with json::from_value. Both must write back as the compacted fixture. to_value must also equal
// the fixture's own parsed Value, so no member is dropped, added or reordered.
TEST(AnthropicCorpus, ReplyReadsFromTextAndFromValueAndWritesBackUnchanged) {
  const std::string text = fixture("reply.json");
  auto from_text = Message::parse(text);
  ASSERT_TRUE(from_text) << from_text.error().display();
  EXPECT_EQ(written(*from_text), compact(text));
  EXPECT_EQ(json::to_value(*from_text), value_of(text));

  auto from_value = json::from_value<Message>(value_of(text));
  ASSERT_TRUE(from_value) << from_value.error().display();
  EXPECT_EQ(written(*from_value), compact(text));

  // The kinds came out as their variants, not as raw blocks.
  const auto& content = from_text->content;
  // The nine blocks mix known kinds with unknown ones, at indexes 6 and 8, which are kept as raw
  // json::Value. The ThinkingBlock at index 2 holds its cache_control member in extra.
  ASSERT_EQ(content.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<ThinkingBlock>(content[0].value));
  EXPECT_TRUE(std::holds_alternative<RedactedThinkingBlock>(content[1].value));
  EXPECT_TRUE(std::get<ThinkingBlock>(content[2].value).extra.contains("cache_control"));
  EXPECT_TRUE(std::holds_alternative<TextBlock>(content[3].value));
  EXPECT_TRUE(std::get<ToolUseBlock>(content[5].value).input.is_null());
  EXPECT_TRUE(std::holds_alternative<json::Value>(content[6].value));
  EXPECT_TRUE(std::holds_alternative<json::Value>(content[8].value));
  EXPECT_EQ(*from_text->usage.output_tokens_details->thinking_tokens, 120u);
  // cache_read_input_tokens is held as a Value, so a null stays null, while stop_sequence is an
  // optional that holds nothing here.
  EXPECT_TRUE(from_text->usage.cache_read_input_tokens.is_null());
  EXPECT_FALSE(from_text->stop_sequence.has_value());
}

// Each line of the JSONL fixture is one event. It must write back identically both through
// write_json and through to_value followed by to_string.
TEST(AnthropicCorpus, EveryStreamEventWritesBackUnchanged) {
  std::istringstream lines(fixture("stream.jsonl"));
  std::string line;
  int events = 0;
  while (std::getline(lines, line)) {
    bool finished = false;
    auto event = MessageStreamEvent::parse(line, "anthropic", finished);
    ASSERT_TRUE(event) << line << "\n" << event.error().fmt();
    EXPECT_EQ(MessageStreamEvent::write_json(*event), line);
    EXPECT_EQ(json::to_string(json::to_value(*event)), line);
    ++events;
  }
  // Guards against an empty fixture, which would let the loop pass without checking anything.
  EXPECT_GT(events, 0);
}

TEST(AnthropicCorpus, RequestWithEveryBlockAndToolKindWritesBackUnchanged) {
  const std::string text = fixture("request.json");
  auto request = json::read<MessagesRequest>(text);
  ASSERT_TRUE(request) << request.error().display();
  EXPECT_EQ(MessagesRequest::write_json(*request), compact(text));
  EXPECT_EQ(json::to_value(*request), value_of(text));

  // Of the five tools, the last two are kinds kept raw as json::Value. A custom tool may have a
  // null input_schema or keep a type member in extra.
  const auto& tools = *request->tools;
  ASSERT_EQ(tools.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<CustomTool>(tools[0].value));
  EXPECT_TRUE(std::get<CustomTool>(tools[1].value).input_schema.is_null());
  EXPECT_TRUE(std::get<CustomTool>(tools[2].value).extra.contains("type"));
  EXPECT_TRUE(std::holds_alternative<json::Value>(tools[3].value));
  EXPECT_TRUE(std::holds_alternative<json::Value>(tools[4].value));
  EXPECT_EQ(request->tool_choice->value.index(), ToolChoice::Any);
  EXPECT_EQ(std::get<ThinkingEnabled>(request->thinking->value).budget_tokens, 2048u);
}

}  // namespace
}  // namespace norvane::protocol::anthropic
