#include "protocol/openai_compat/chat_completions/moderation.hpp"

namespace norvane::protocol::openai_compat {

json::Tristate<ChatCompletionModeration> ChatCompletionModeration::take_from(json::Object& o) {
  return take_tristate<ChatCompletionModeration>(o, "moderation");
}
void ChatCompletionModeration::write_json(json::ObjectWriter& w,
                                          const json::Tristate<ChatCompletionModeration>& moderation) {
  write_tristate_member(w, "moderation", moderation);
}
json::Value ChatCompletionModeration::to_json(const json::Tristate<ChatCompletionModeration>& moderation) {
  return json::to_value(moderation);
}

void put_moderation(json::Object& o, const json::Tristate<ChatCompletionModeration>& moderation) {
  put_tristate_member(o, "moderation", moderation);
}

}  // namespace norvane::protocol::openai_compat
