#pragma once
// One chunk of a streamed reply: the whole reply's top-level keys, with choices that carry a delta.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/logprobs.hpp"
#include "protocol/openai_compat/chat_completions/moderation.hpp"
#include "protocol/openai_compat/chat_completions/stream_delta.hpp"
#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::protocol::openai_compat {

struct StreamChoice {
  ChatCompletionStreamResponseDelta delta;
  std::optional<std::string> finish_reason;  // written as null when absent
  std::uint32_t index = 0;
  json::Tristate<ChoiceLogprobs> logprobs;
  json::Object extra;
};

struct CreateChatCompletionStreamResponse {
  std::string id;
  std::vector<StreamChoice> choices;
  std::uint64_t created = 0;
  std::string model;
  std::string object;
  json::Tristate<ChatCompletionModeration> moderation;
  json::Tristate<std::string> service_tier;
  std::optional<std::string> system_fingerprint;
  json::Tristate<CompletionUsage> usage;  // unlike a whole reply's, a null usage stays null
  json::Object extra;

  // Reads one chunk from a whole JSON text.
  static json::ReadResult<CreateChatCompletionStreamResponse> parse(std::string_view text);
  // Reads the chunk's members once the caller has consumed its opening brace; consumes the closing one.
  static json::ReadResult<CreateChatCompletionStreamResponse> parse(json::Reader& r);
  static std::string write_json(const CreateChatCompletionStreamResponse& chunk);
  static void write_json(const CreateChatCompletionStreamResponse& chunk, std::string& out);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::StreamChoice> {
  using R = protocol::openai_compat::StreamChoice;
  static constexpr std::string_view name = "StreamChoice";
  static constexpr auto fields =
      json::fields(field<"delta">(&R::delta), field<"finish_reason">(&R::finish_reason, write_null_when_absent),
                   field<"index">(&R::index), field<"logprobs">(&R::logprobs));
};
template <>
struct Record<protocol::openai_compat::CreateChatCompletionStreamResponse> {
  using R = protocol::openai_compat::CreateChatCompletionStreamResponse;
  static constexpr std::string_view name = "CreateChatCompletionStreamResponse";
  static constexpr auto fields = json::fields(
      field<"id">(&R::id), field<"choices">(&R::choices), field<"created">(&R::created), field<"model">(&R::model),
      field<"object">(&R::object), field<"moderation">(&R::moderation), field<"service_tier">(&R::service_tier),
      field<"system_fingerprint">(&R::system_fingerprint), field<"usage">(&R::usage));
};

}  // namespace norvane::json
