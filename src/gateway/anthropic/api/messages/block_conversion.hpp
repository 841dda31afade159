#pragma once
// Single pieces of a neutral request in their Anthropic form: content blocks, media sources, tools and cache
// hints. Everything these create carries an empty `extra`.
#include <optional>

#include "errors/error.hpp"
#include "gateway/types/block.hpp"
#include "gateway/types/request.hpp"
#include "protocol/anthropic/messages/content_block.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "protocol/anthropic/messages/source.hpp"

namespace norvane::gateway::anthropic {

// The block's Anthropic form; nothing for a block that has no form worth sending (audio, reasoning from
// another protocol, a reasoning summary); InvalidInput for tool-call arguments that are not a JSON object, a
// foreign block, or a file reference of another provider.
// A block given to keep is taken apart rather than copied from.
Result<std::optional<protocol::anthropic::ContentBlock>> block_to_content_block(const GatewayBlock& block);
Result<std::optional<protocol::anthropic::ContentBlock>> block_to_content_block(GatewayBlock&& block);

// InvalidInput for a provider file reference, which Anthropic cannot resolve.
Result<protocol::anthropic::Source> source_to_anthropic(const MediaSource& source);

// A custom tool; NotImplemented for a tool without an arguments schema.
Result<protocol::anthropic::Tool> tool_to_anthropic(const GatewayTool& tool);

protocol::anthropic::CacheControl cache_hint_to_anthropic(const CacheHint& hint);

}  // namespace norvane::gateway::anthropic
