#pragma once
// A whole Anthropic reply into the neutral reply. What the neutral model has no field for is kept under
// "anthropic", where the chat-completions renderers never look, so it stays inside the library; the kept
// content list lets a later Anthropic request send the turn back exactly as it came.
#include <optional>
#include <vector>

#include "gateway/types/block.hpp"
#include "gateway/types/finish_reason.hpp"
#include "gateway/types/response.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/messages/source.hpp"

namespace norvane::gateway::anthropic {

// One choice, at position 0; never fails.
GatewayResponse response_from_anthropic(protocol::anthropic::Message message);

// The whole message as a JSON object, in the reply's write order.
json::Value message_to_value(const protocol::anthropic::Message& message);

// One neutral block per content block, in order: a block with no neutral form becomes `foreign`.
std::vector<GatewayBlock> block_from_anthropic(std::vector<protocol::anthropic::ContentBlock> blocks);

// Nothing for a source kind the neutral model does not name (text, undeclared).
std::optional<MediaSource> source_from_anthropic(protocol::anthropic::Source source);

// end_turn and stop_sequence stop; max_tokens and model_context_window_exceeded length; tool_use tool_calls;
// refusal content_filter; anything else, or nothing, other.
FinishKind stop_reason_kind(const std::optional<std::string>& stop_reason) noexcept;

}  // namespace norvane::gateway::anthropic
