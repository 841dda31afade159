#include "protocol/openai_compat/chat_completions/logprobs.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<ChatCompletionTokenLogprob::List> ChatCompletionTokenLogprob::parse(json::Reader& r) {
  return json::read_from<List>(r);
}
json::ReadResult<ChatCompletionTokenLogprob::List> ChatCompletionTokenLogprob::from_json(const json::Value& v) {
  return json::from_value<List>(v);
}
ClassifiedKey ChatCompletionTokenLogprob::classify_key(std::string_view key) {
  return classify_key_of<ChatCompletionTokenLogprob>(key);
}
void ChatCompletionTokenLogprob::write_list_json(json::ObjectWriter& w, std::string_view key, const List& list) {
  write_tristate_member(w, key, list);
}
void ChatCompletionTokenLogprob::to_json(json::Object& o, std::string_view key, const List& list) {
  put_tristate_member(o, key, list);
}

json::ReadResult<json::Tristate<ChoiceLogprobs>> ChoiceLogprobs::parse(json::Reader& r) {
  return json::read_from<json::Tristate<ChoiceLogprobs>>(r);
}
json::Tristate<ChoiceLogprobs> ChoiceLogprobs::take_from(json::Object& choice) {
  return take_tristate<ChoiceLogprobs>(choice, "logprobs");
}
void ChoiceLogprobs::write_json(json::ObjectWriter& w, const json::Tristate<ChoiceLogprobs>& logprobs) {
  write_tristate_member(w, "logprobs", logprobs);
}
json::Value ChoiceLogprobs::to_json(const json::Tristate<ChoiceLogprobs>& logprobs) {
  return json::to_value(logprobs);
}

void write_logprob_bytes(json::ObjectWriter& w, const LogprobBytes& bytes) {
  std::string& out = w.key("bytes");
  if (bytes) json::write(out, *bytes);
  else out.append("null");
}
void write_logprob(json::ObjectWriter& w, double logprob) { json::write(w.key("logprob"), logprob); }
void json_put_bytes(json::Object& o, const LogprobBytes& bytes) {
  o.put("bytes", bytes ? json::to_value(*bytes) : json::Value());
}
void json_put_logprob(json::Object& o, double logprob) { o.put("logprob", json::Value(logprob)); }
void put_logprobs(json::Object& o, const json::Tristate<ChoiceLogprobs>& logprobs) {
  put_tristate_member(o, "logprobs", logprobs);
}

}  // namespace norvane::protocol::openai_compat
