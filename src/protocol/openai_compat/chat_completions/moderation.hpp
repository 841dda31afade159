#pragma once
// A provider's moderation verdicts on a request's input and a model's output. Each verdict is either the
// results or the error the provider's moderation gave instead, told apart by trial.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.hpp"
#include "protocol/openai_compat/chat_completions/wire.hpp"

namespace norvane::protocol::openai_compat {

struct ModerationResultBody {
  NameMap<bool> categories;
  NameMap<std::vector<std::string>> category_applied_input_types;
  NameMap<double> category_scores;  // a non-finite score is written as null
  bool flagged = false;
  std::string model;
  std::string type;
  json::Object extra;
};

struct ChatCompletionModerationResults {
  std::string model;
  std::vector<ModerationResultBody> results;
  std::string type;
  json::Object extra;
};

struct ChatCompletionModerationError {
  std::string code;
  std::string message;
  std::string type;
  json::Object extra;
};

// Tried in this order: the results, then the error.
struct ModerationOutcome {
  std::variant<ChatCompletionModerationResults, ChatCompletionModerationError> value;
};

struct ChatCompletionModeration {
  ModerationOutcome input;
  ModerationOutcome output;
  json::Object extra;

  // Removes "moderation" from an object and reads it; what does not read is dropped as absent.
  static json::Tristate<ChatCompletionModeration> take_from(json::Object& o);
  static json::Value to_json(const json::Tristate<ChatCompletionModeration>& moderation);
};

}  // namespace norvane::protocol::openai_compat

namespace norvane::json {

template <>
struct Record<protocol::openai_compat::ModerationResultBody> {
  using R = protocol::openai_compat::ModerationResultBody;
  static constexpr std::string_view name = "ModerationResultBody";
  static constexpr auto fields =
      json::fields(field<"categories">(&R::categories),
                   field<"category_applied_input_types">(&R::category_applied_input_types),
                   field<"category_scores">(&R::category_scores), field<"flagged">(&R::flagged),
                   field<"model">(&R::model), field<"type">(&R::type));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionModerationResults> {
  using R = protocol::openai_compat::ChatCompletionModerationResults;
  static constexpr std::string_view name = "ChatCompletionModerationResults";
  static constexpr auto fields =
      json::fields(field<"model">(&R::model), field<"results">(&R::results), field<"type">(&R::type));
};
template <>
struct Record<protocol::openai_compat::ChatCompletionModerationError> {
  using R = protocol::openai_compat::ChatCompletionModerationError;
  static constexpr std::string_view name = "ChatCompletionModerationError";
  static constexpr auto fields =
      json::fields(field<"code">(&R::code), field<"message">(&R::message), field<"type">(&R::type));
};
template <>
struct Untagged<protocol::openai_compat::ModerationOutcome> {
  static constexpr std::string_view name = "ModerationOutcome";
};
template <>
struct Record<protocol::openai_compat::ChatCompletionModeration> {
  using R = protocol::openai_compat::ChatCompletionModeration;
  static constexpr std::string_view name = "ChatCompletionModeration";
  static constexpr auto fields = json::fields(field<"input">(&R::input), field<"output">(&R::output));
};

}  // namespace norvane::json
