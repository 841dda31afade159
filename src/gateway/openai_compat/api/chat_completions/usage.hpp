#pragma once
// Token counts between the chat-completions usage record and the neutral usage. What the neutral record does
// not name (other detail counters, undeclared keys) is kept under "openai_compat" and put back on the way out.
#include <string_view>

#include "gateway/types/response.hpp"
#include "protocol/openai_compat/chat_completions/usage.hpp"

namespace norvane::gateway::openai_compat {

GatewayUsage usage_from_wire(protocol::openai_compat::CompletionUsage usage);
protocol::openai_compat::CompletionUsage usage_to_wire(const GatewayUsage& usage, std::string_view provider);

}  // namespace norvane::gateway::openai_compat
