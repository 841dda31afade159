#pragma once
// Reading the caller's chat-completions request into the neutral request for one candidate. Beside the
// neutral fields, the request, each message and each tool keep JSON copies of the caller's own fields under
// "openai_compat", which the OpenAI-compatible renderer prefers, so that provider gets what the caller wrote.
#include <string>

#include "gateway/types/request.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"

namespace norvane::gateway::openai_compat {

// Never fails: every request the wire model accepted converts.
GatewayRequest request_from_wire(protocol::openai_compat::CreateChatCompletionRequest request,
                                 std::string upstream_model);

}  // namespace norvane::gateway::openai_compat
