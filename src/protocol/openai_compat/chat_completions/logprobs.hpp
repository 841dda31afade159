#pragma once
// Log-probabilities of a choice's tokens, in a whole reply and in a stream chunk alike.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

using LogprobBytes = std::optional<std::vector<std::uint8_t>>;

struct TopLogprob {
  std::string token;
  LogprobBytes bytes;  // written as null when absent
  double logprob = 0;
  json::Object extra;
};

struct ChatCompletionTokenLogprob {
  std::string token;
  LogprobBytes bytes;  // written as null when absent
  double logprob = 0;
  std::vector<TopLogprob> top_logprobs;
  json::Object extra;

  using List = json::Tristate<std::vector<ChatCompletionTokenLogprob>>;
};

struct ChoiceLogprobs {
  json::Tristate<std::vector<ChatCompletionTokenLogprob>> content;
  json::Tristate<std::vector<ChatCompletionTokenLogprob>> refusal;
  json::Object extra;

  // Removes "logprobs" from a choice object and reads it; what does not read is dropped as absent.
  static json::Tristate<ChoiceLogprobs> take_from(json::Object& choice);
  // The value of "logprobs": null for null and for absent (callers leave an absent one out).
  static json::Value to_json(const json::Tristate<ChoiceLogprobs>& logprobs);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::TopLogprob> {
  using R = protocol::openai_compat::TopLogprob;
  static constexpr std::string_view name = "TopLogprob";
  static constexpr auto fields = json::fields(field<"token">(&R::token),
                                              field<"bytes">(&R::bytes, write_null_when_absent),
                                              field<"logprob">(&R::logprob));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionTokenLogprob> {
  using R = protocol::openai_compat::ChatCompletionTokenLogprob;
  static constexpr std::string_view name = "ChatCompletionTokenLogprob";
  static constexpr auto fields = json::fields(field<"token">(&R::token),
                                              field<"bytes">(&R::bytes, write_null_when_absent),
                                              field<"logprob">(&R::logprob), field<"top_logprobs">(&R::top_logprobs));
};
template <>
struct Record<protocol::openai_compat::ChoiceLogprobs> {
  using R = protocol::openai_compat::ChoiceLogprobs;
  static constexpr std::string_view name = "ChoiceLogprobs";
  static constexpr auto fields = json::fields(field<"content">(&R::content), field<"refusal">(&R::refusal));
};

}  // namespace norvane::json
