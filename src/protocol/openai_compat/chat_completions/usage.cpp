#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::protocol::openai_compat {

json::Value PromptTokensDetails::to_json(const PromptTokensDetails& details) { return json::to_value(details); }

json::ReadResult<CompletionUsage> CompletionUsage::parse(json::Reader& r) { return json::read_from<CompletionUsage>(r); }
void CompletionUsage::write_json(std::string& out, const json::Tristate<CompletionUsage>& usage) {
  json::write(out, usage);
}
json::Value CompletionUsage::to_json(const json::Tristate<CompletionUsage>& usage) { return json::to_value(usage); }

}  // namespace norvane::protocol::openai_compat
