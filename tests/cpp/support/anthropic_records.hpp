#pragma once
// Helpers shared by the Anthropic wire-model tests: fixtures, and tables of (reader, input, outcome) cases.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/anthropic/messages/content_block.hpp"
#include "protocol/anthropic/messages/content_block_delta.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/anthropic/messages/source.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic::testing {

inline std::string fixture(std::string_view name) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../fixtures/anthropic" / name;
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The compact text of a JSON text, members in the order they stand.
inline std::string compact(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? json::to_string(*v) : std::string();
}

inline json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// The text writer's output, after checking that the value writer builds the same members in the same order.
template <class T>
std::string written(const T& record) {
  std::string text = json::write(record);
  EXPECT_EQ(json::to_string(json::to_value(record)), text) << "text and value writers disagree";
  return text;
}

// A read's outcome as one comparable text: the record written back, or "error: " and the failure.
template <class T>
std::string outcome(const json::ReadResult<T>& r) {
  return r ? written(*r) : "error: " + r.error().display();
}
// A stream event's failure is its provider's Decode error; its message stands for the outcome.
template <class T>
std::string outcome(const Result<T>& r) {
  if (r) return written(*r);
  const auto* decode = r.error().template get_if<Error::Decode>();
  EXPECT_NE(decode, nullptr) << r.error().fmt();
  return decode ? "error: " + decode->message : "error of another kind";
}

enum class Via {
  Block, Source, Delta, Event, ToolChoice, Thinking, ToolResultContent, MessageContent, SystemPrompt, Tool,
  OutputConfig,
  Reply,       // Message::parse; the failure's position is checked to be there, then left out
  ReplyValue,  // Message::from_json
};

inline std::string read_via(Via via, std::string_view text) {
  switch (via) {
    case Via::Block: return outcome(take_tagged<ContentBlock>(value_of(text)));
    case Via::Source: return outcome(take_tagged<Source>(value_of(text)));
    case Via::Delta: return outcome(take_tagged<ContentBlockDelta>(value_of(text)));
    case Via::ToolChoice: return outcome(ToolChoice::from_json(value_of(text)));
    case Via::Thinking: return outcome(ThinkingConfig::from_json(value_of(text)));
    case Via::ToolResultContent: return outcome(ToolResultContent::from_json(value_of(text)));
    case Via::MessageContent: return outcome(MessageContent::from_json(value_of(text)));
    case Via::SystemPrompt: return outcome(SystemPrompt::from_json(value_of(text)));
    case Via::Tool: return outcome(Tool::from_json(value_of(text)));
    case Via::OutputConfig: return outcome(OutputConfig::from_json(value_of(text)));
    case Via::ReplyValue: return outcome(json::from_value<Message>(value_of(text)));
    case Via::Event: {
      bool finished = false;
      return outcome(MessageStreamEvent::parse(text, "anthropic", finished));
    }
    case Via::Reply: {
      auto r = Message::parse(text);
      if (r) return written(*r);
      EXPECT_TRUE(r.error().has_position) << r.error().message;
      return "error: " + r.error().message;
    }
  }
  return {};
}

struct Case {
  Via via;
  std::string input;
  std::string expected;  // the written form, or "error: " and the message; empty: the input unchanged
};

template <std::size_t N>
void run(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    const std::string& expected = c.expected.empty() ? c.input : c.expected;
    EXPECT_EQ(read_via(c.via, c.input), expected) << "input: " << c.input;
  }
}

}  // namespace norvane::protocol::anthropic::testing
