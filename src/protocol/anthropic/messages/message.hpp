#pragma once
// The whole reply to a request that does not stream, also the `message` of a message_start event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "protocol/anthropic/messages/content_block.hpp"

namespace norvane::protocol::anthropic {

struct OutputTokensDetails {
  json::Tristate<std::uint32_t> thinking_tokens;
  json::Object extra;

  static json::Value to_json(const OutputTokensDetails& details);
};

struct Usage {
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  json::Tristate<std::uint32_t> cache_creation_input_tokens;
  json::Tristate<std::uint32_t> cache_read_input_tokens;
  json::Tristate<OutputTokensDetails> output_tokens_details;
  json::Object extra;
};

// `type` and `role` are stored as sent and compared with nothing. The stop fields are plain optionals:
// missing and null read alike and are both written back as null.
struct Message {
  std::string id;
  std::string type;
  std::string role;
  std::vector<ContentBlock> content;
  std::string model;
  std::optional<std::string> stop_reason;
  std::optional<std::string> stop_sequence;
  Usage usage;
  json::Object extra;

  // Reads a 2xx reply body in one pass, straight into the records; failures carry their position.
  static json::ReadResult<Message> parse(std::string_view body);
};

}  // namespace norvane::protocol::anthropic

namespace norvane::json {

template <>
struct Record<protocol::anthropic::OutputTokensDetails> {
  using T = protocol::anthropic::OutputTokensDetails;
  static constexpr std::string_view name = "OutputTokensDetails";
  static constexpr auto fields = json::fields(field<"thinking_tokens">(&T::thinking_tokens));
};
template <>
struct Record<protocol::anthropic::Usage> {
  using T = protocol::anthropic::Usage;
  static constexpr std::string_view name = "Usage";
  static constexpr auto fields = json::fields(
      field<"input_tokens">(&T::input_tokens), field<"output_tokens">(&T::output_tokens),
      field<"cache_creation_input_tokens">(&T::cache_creation_input_tokens),
      field<"cache_read_input_tokens">(&T::cache_read_input_tokens),
      field<"output_tokens_details">(&T::output_tokens_details));
};
template <>
struct Record<protocol::anthropic::Message> {
  using T = protocol::anthropic::Message;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = json::fields(
      field<"id">(&T::id), field<"type">(&T::type), field<"role">(&T::role), field<"content">(&T::content),
      field<"model">(&T::model), field<"stop_reason">(&T::stop_reason, write_null_when_absent),
      field<"stop_sequence">(&T::stop_sequence, write_null_when_absent), field<"usage">(&T::usage));
};

}  // namespace norvane::json
