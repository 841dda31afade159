#include "protocol/openai_compat/chat_completions/moderation.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<ModerationResultBody> ModerationResultBody::from_json(const json::Value& v) {
  return json::from_value<ModerationResultBody>(v);
}
json::ReadResult<ChatCompletionModerationResults> ChatCompletionModerationResults::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionModerationResults>(v);
}
json::ReadResult<ChatCompletionModerationError> ChatCompletionModerationError::from_json(const json::Value& v) {
  return json::from_value<ChatCompletionModerationError>(v);
}

json::ReadResult<ModerationOutcome> ModerationOutcome::parse(json::Reader& r) {
  return json::read_from<ModerationOutcome>(r);
}
json::ReadResult<ModerationOutcome> ModerationOutcome::from_json(const json::Value& v) {
  return json::from_value<ModerationOutcome>(v);
}
void ModerationOutcome::write_json(json::ObjectWriter& w, std::string_view key, const ModerationOutcome& outcome) {
  json::write(w.key(key), outcome);
}
void ModerationOutcome::to_json(json::Object& o, std::string_view key, const ModerationOutcome& outcome) {
  o.put(key, json::to_value(outcome));
}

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
