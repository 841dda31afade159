/*
 * Plain records for token counts, each bound by a Record specialization to its JSON keys.
 * CompletionUsage always holds the three totals, which default to 0. The two detail objects, and
 * every count inside them, are optional, so a breakdown the provider omits stays absent rather
 * than reading as zero. Nothing here relates one count to another.
 */
#pragma once
// Token counts of one request, in a whole reply (optional) and in a stream chunk (absent, null or a value).
#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

struct CompletionTokensDetails {
  // Every count is optional and unsigned 32-bit, so a missing count and a count of 0 stay
  // distinguishable.
  std::optional<std::uint32_t> accepted_prediction_tokens;
  std::optional<std::uint32_t> audio_tokens;
  std::optional<std::uint32_t> reasoning_tokens;
  std::optional<std::uint32_t> rejected_prediction_tokens;
  json::Object extra;
};

struct PromptTokensDetails {
  std::optional<std::uint32_t> audio_tokens;
  // Counted separately from cached_tokens; neither is derived from the other.
  std::optional<std::uint32_t> cache_write_tokens;
  std::optional<std::uint32_t> cached_tokens;
  json::Object extra;
};

struct CompletionUsage {
  // The totals are kept as read and total_tokens is not recomputed, so prompt 10 and completion 5
  // with total 14 stays 14.
  std::uint32_t completion_tokens = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t total_tokens = 0;
  // Optional, so a reply without a breakdown reads with this empty rather than filled with zeros.
  std::optional<CompletionTokensDetails> completion_tokens_details;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  json::Object extra;
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::CompletionTokensDetails> {
  using R = protocol::openai_compat::CompletionTokensDetails;
  static constexpr std::string_view name = "CompletionTokensDetails";
  static constexpr auto fields = json::fields(field<"accepted_prediction_tokens">(&R::accepted_prediction_tokens),
                                              field<"audio_tokens">(&R::audio_tokens),
                                              field<"reasoning_tokens">(&R::reasoning_tokens),
                                              field<"rejected_prediction_tokens">(&R::rejected_prediction_tokens));
};
template <>
struct Record<protocol::openai_compat::PromptTokensDetails> {
  using R = protocol::openai_compat::PromptTokensDetails;
  static constexpr std::string_view name = "PromptTokensDetails";
  static constexpr auto fields =
      json::fields(field<"audio_tokens">(&R::audio_tokens), field<"cache_write_tokens">(&R::cache_write_tokens),
                   field<"cached_tokens">(&R::cached_tokens));
};
template <>
struct Record<protocol::openai_compat::CompletionUsage> {
  using R = protocol::openai_compat::CompletionUsage;
  static constexpr std::string_view name = "CompletionUsage";
  // The two detail objects are listed after the three totals, matching the member order of the
  // struct.
  static constexpr auto fields =
      json::fields(field<"completion_tokens">(&R::completion_tokens), field<"prompt_tokens">(&R::prompt_tokens),
                   field<"total_tokens">(&R::total_tokens),
                   field<"completion_tokens_details">(&R::completion_tokens_details),
                   field<"prompt_tokens_details">(&R::prompt_tokens_details));
};

}  // namespace norvane::json
