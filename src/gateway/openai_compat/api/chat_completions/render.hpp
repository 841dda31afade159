#pragma once
// Rendering a neutral request for an OpenAI-compatible provider. A kept copy of a wire field wins over the
// neutral field when it reads as the wire type; what the chat-completions wire cannot express is refused.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "gateway/types/request.hpp"
#include "json/tristate.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"

namespace norvane::gateway::openai_compat {

// Fails only with a not-implemented refusal. Kept values are moved out of the request, so a caller that has no
// further use for it passes it by std::move.
Result<protocol::openai_compat::CreateChatCompletionRequest> render_openai_compat_request(
    GatewayRequest request, std::string_view provider);

// The caller's request as `render_openai_compat_request(request_from_wire(caller, model), provider)` writes it,
// for any provider, written straight from the wire record: what the neutral request keeps of the caller's own
// fields reads back to the same wire values, so that body is the caller's with `model` put in, `models` left
// out and `stream` written only when true. False, with `out` untouched, when a value may read back otherwise
// (a part or tool choice kept as raw JSON, a part or format of a later union alternative with undeclared keys,
// a custom tool call): such a request takes the way through the neutral request.
bool write_caller_request(const protocol::openai_compat::CreateChatCompletionRequest& caller, std::string_view model,
                          std::string& out);

// A message's content from its blocks: narrowed into the first tool result while there is one; a lone text
// part becomes a plain string; nothing when no block is content.
std::optional<protocol::openai_compat::ChatCompletionRequestMessageContent> blocks_to_message_content(
    const std::vector<GatewayBlock>& blocks);
std::optional<protocol::openai_compat::ChatCompletionRequestMessageContentPart> block_to_content_part(
    const GatewayBlock& block);
// The message's own tool calls in block order: each tool_call block as a function call and, with
// `foreign_calls`, each foreign block that reads as a tool call (a custom one) as it stands; such a foreign block
// is then no content part.
std::vector<protocol::openai_compat::ChatCompletionMessageToolCallUnion> tool_calls_to_wire(
    const std::vector<GatewayBlock>& blocks, bool foreign_calls);
Result<protocol::openai_compat::ChatCompletionTool> tool_to_wire(const GatewayTool& tool);

bool blocks_have_cache_hint(const std::vector<GatewayBlock>& blocks);
bool blocks_have_failed_tool_result(const std::vector<GatewayBlock>& blocks);

// Takes `key` out: null gives null, a number its value, anything else (or a missing key) absent.
json::Tristate<double> take_optional_float(json::Object& o, std::string_view key);

}  // namespace norvane::gateway::openai_compat
