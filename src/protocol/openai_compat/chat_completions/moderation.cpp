/*
 * Out-of-line reading and writing of the "moderation" value through shared helpers; reading takes
 * the key out of the object it came from.
 */
#include "protocol/openai_compat/chat_completions/moderation.hpp"

namespace norvane::protocol::openai_compat {

json::Tristate<ChatCompletionModeration> ChatCompletionModeration::take_from(json::Object& o) {
  return take_tristate<ChatCompletionModeration>(o, "moderation");
}
json::Value ChatCompletionModeration::to_json(const json::Tristate<ChatCompletionModeration>& moderation) {
  return json::to_value(moderation);
}

}  // namespace norvane::protocol::openai_compat
