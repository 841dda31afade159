#pragma once
// Whole replies: an OpenAI-compatible provider's reply into the neutral reply, and any neutral reply into the
// caller's reply. What the neutral model does not name rides in "openai_compat" extensions and comes back.
#include <string_view>

#include "gateway/types/response.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"

namespace norvane::gateway::openai_compat {

GatewayResponse response_from_wire(protocol::openai_compat::CreateChatCompletionResponse reply);

// Kept values are moved out of the argument, so a caller that has no further use for it passes it by std::move.
protocol::openai_compat::CreateChatCompletionResponse response_to_wire(GatewayResponse reply,
                                                                       std::string_view provider);
protocol::openai_compat::ChatCompletionResponseMessage message_to_wire(GatewayMessage message,
                                                                       std::string_view provider);

}  // namespace norvane::gateway::openai_compat
