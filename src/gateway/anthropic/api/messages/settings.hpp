#pragma once
// The settings stage of the Anthropic renderer: every field of the request but the conversation, from the
// neutral request, the roster's output ceiling and the kept Anthropic fields.
#include <cstdint>
#include <optional>

#include "errors/error.hpp"
#include "gateway/types/request.hpp"
#include "json/value.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"

namespace norvane::gateway::anthropic {

// Fills tools, model, max_tokens, system (a kept "system" that reads replaces `system`), temperature, top_p,
// stop_sequences, stream, tool_choice, thinking and output_config, in that order. Takes the keys it reads out
// of `kept` (swap removal) and appends "top_k" when the request sets one and `kept` has none; what remains is
// the caller's to put into `extra`. Fails with the tool refusal, the missing max_tokens or the schema-less
// json_object refusal, in that order.
Result<Unit> render_settings(const GatewayRequest& request, std::optional<std::uint32_t> max_output_tokens,
                             json::Object& kept, std::optional<protocol::anthropic::SystemPrompt> system,
                             protocol::anthropic::MessagesRequest& out);

}  // namespace norvane::gateway::anthropic
