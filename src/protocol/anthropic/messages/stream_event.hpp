#pragma once
// The events of a streamed reply, one per server-sent event, chosen by the `type` of the event's JSON data.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "errors/error.hpp"
#include "json/record.hpp"
#include "protocol/anthropic/messages/content_block.hpp"
#include "protocol/anthropic/messages/content_block_delta.hpp"
#include "protocol/anthropic/messages/error_event.hpp"
#include "protocol/anthropic/messages/message.hpp"

namespace norvane::protocol::anthropic {

struct MessageStartEvent {
  Message message;
  json::Object extra;
};
struct ContentBlockStartEvent {
  std::uint32_t index = 0;
  ContentBlock content_block;
  json::Object extra;
};
struct ContentBlockDeltaEvent {
  std::uint32_t index = 0;
  ContentBlockDelta delta;
  json::Object extra;
};
struct ContentBlockStopEvent {
  std::uint32_t index = 0;
  json::Object extra;
};

// Unlike the reply's stop fields these tell a missing member from an explicit null.
struct MessageDelta {
  json::Tristate<std::string> stop_reason;
  json::Tristate<std::string> stop_sequence;
  json::Object extra;
};
// Not the reply's `Usage`: only the output count is required, and it comes first.
struct MessageDeltaUsage {
  std::uint32_t output_tokens = 0;
  json::Tristate<std::uint32_t> input_tokens;
  json::Tristate<std::uint32_t> cache_creation_input_tokens;
  json::Tristate<std::uint32_t> cache_read_input_tokens;
  json::Object extra;
};
struct MessageDeltaEvent {
  MessageDelta delta;
  MessageDeltaUsage usage;
  json::Object extra;
};
struct MessageStopEvent {
  json::Object extra;
};
struct PingEvent {
  json::Object extra;
};

// Tagged by `type`; an event of a kind not declared here travels whole as its JSON object.
struct MessageStreamEvent {
  std::variant<MessageStartEvent, ContentBlockStartEvent, ContentBlockDeltaEvent, ContentBlockStopEvent,
               MessageDeltaEvent, MessageStopEvent, PingEvent, ErrorEvent, json::Value>
      value;

  // Reads the data text of one server-sent event of `provider`'s stream. A failure is that provider's Decode
  // error; only syntax failures and text after the value carry a position. Sets `finished` after a
  // message_stop or error event; never clears it.
  static Result<MessageStreamEvent> parse(std::string_view data, std::string_view provider, bool& finished);
  static std::string write_json(const MessageStreamEvent& event);
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::MessageStartEvent> {
  static constexpr std::string_view name = "MessageStartEvent";
  static constexpr auto fields = json::fields(field<"message">(&protocol::anthropic::MessageStartEvent::message));
};
template <>
struct Record<protocol::anthropic::ContentBlockStartEvent> {
  using T = protocol::anthropic::ContentBlockStartEvent;
  static constexpr std::string_view name = "ContentBlockStartEvent";
  static constexpr auto fields =
      json::fields(field<"index">(&T::index), field<"content_block">(&T::content_block));
};
template <>
struct Record<protocol::anthropic::ContentBlockDeltaEvent> {
  using T = protocol::anthropic::ContentBlockDeltaEvent;
  static constexpr std::string_view name = "ContentBlockDeltaEvent";
  static constexpr auto fields = json::fields(field<"index">(&T::index), field<"delta">(&T::delta));
};
template <>
struct Record<protocol::anthropic::ContentBlockStopEvent> {
  static constexpr std::string_view name = "ContentBlockStopEvent";
  static constexpr auto fields = json::fields(field<"index">(&protocol::anthropic::ContentBlockStopEvent::index));
};
template <>
struct Record<protocol::anthropic::MessageDelta> {
  using T = protocol::anthropic::MessageDelta;
  static constexpr std::string_view name = "MessageDelta";
  static constexpr auto fields =
      json::fields(field<"stop_reason">(&T::stop_reason), field<"stop_sequence">(&T::stop_sequence));
};
template <>
struct Record<protocol::anthropic::MessageDeltaUsage> {
  using T = protocol::anthropic::MessageDeltaUsage;
  static constexpr std::string_view name = "MessageDeltaUsage";
  static constexpr auto fields = json::fields(
      field<"output_tokens">(&T::output_tokens), field<"input_tokens">(&T::input_tokens),
      field<"cache_creation_input_tokens">(&T::cache_creation_input_tokens),
      field<"cache_read_input_tokens">(&T::cache_read_input_tokens));
};
template <>
struct Record<protocol::anthropic::MessageDeltaEvent> {
  using T = protocol::anthropic::MessageDeltaEvent;
  static constexpr std::string_view name = "MessageDeltaEvent";
  static constexpr auto fields = json::fields(field<"delta">(&T::delta), field<"usage">(&T::usage));
};
template <>
struct Record<protocol::anthropic::MessageStopEvent> {
  static constexpr std::string_view name = "MessageStopEvent";
  static constexpr auto fields = json::fields();
};
template <>
struct Record<protocol::anthropic::PingEvent> {
  static constexpr std::string_view name = "PingEvent";
  static constexpr auto fields = json::fields();
};
template <>
struct Tagged<protocol::anthropic::MessageStreamEvent> {
  static constexpr std::array<std::string_view, 8> tags{
      "message_start", "content_block_start", "content_block_delta", "content_block_stop",
      "message_delta", "message_stop",        "ping",                "error"};
};

}  // namespace norvane::json
