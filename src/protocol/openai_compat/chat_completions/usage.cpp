#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<CompletionTokensDetails> CompletionTokensDetails::from_json(const json::Value& v) {
  return json::from_value<CompletionTokensDetails>(v);
}
json::Value CompletionTokensDetails::to_json(const CompletionTokensDetails& details) {
  return json::to_value(details);
}
ClassifiedKey CompletionTokensDetails::classify_key(std::string_view key) {
  return classify_key_of<CompletionTokensDetails>(key);
}

json::ReadResult<PromptTokensDetails> PromptTokensDetails::from_json(const json::Value& v) {
  return json::from_value<PromptTokensDetails>(v);
}
json::Value PromptTokensDetails::to_json(const PromptTokensDetails& details) { return json::to_value(details); }
ClassifiedKey PromptTokensDetails::classify_key(std::string_view key) {
  return classify_key_of<PromptTokensDetails>(key);
}

json::ReadResult<CompletionUsage> CompletionUsage::parse(json::Reader& r) { return json::read_from<CompletionUsage>(r); }
void CompletionUsage::write_json(std::string& out, const json::Tristate<CompletionUsage>& usage) {
  json::write(out, usage);
}
json::Value CompletionUsage::to_json(const json::Tristate<CompletionUsage>& usage) { return json::to_value(usage); }

}  // namespace norvane::protocol::openai_compat
