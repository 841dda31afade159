#include "protocol/openai_compat/chat_completions/logprobs.hpp"

namespace norvane::protocol::openai_compat {

json::Tristate<ChoiceLogprobs> ChoiceLogprobs::take_from(json::Object& choice) {
  return take_tristate<ChoiceLogprobs>(choice, "logprobs");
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
