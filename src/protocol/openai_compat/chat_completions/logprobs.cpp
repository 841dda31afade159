/*
 * Out-of-line reading and writing of a choice's "logprobs" value, both handed to shared helpers
 * that keep null, absent and present apart.
 */
#include "protocol/openai_compat/chat_completions/logprobs.hpp"

namespace norvane::protocol::openai_compat {

json::Tristate<ChoiceLogprobs> ChoiceLogprobs::take_from(json::Object& choice) {
  return take_tristate<ChoiceLogprobs>(choice, "logprobs");
}
json::Value ChoiceLogprobs::to_json(const json::Tristate<ChoiceLogprobs>& logprobs) {
  return json::to_value(logprobs);
}

}  // namespace norvane::protocol::openai_compat
