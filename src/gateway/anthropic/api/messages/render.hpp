#pragma once
// Rendering a neutral request as the body of an Anthropic messages request. What Anthropic cannot be given
// faithfully is refused; an Anthropic field the caller kept wins over the neutral value when it reads as the
// wire type, and is dropped silently when it does not.
#include <cstdint>
#include <optional>
#include <string_view>

#include "errors/error.hpp"
#include "gateway/types/request.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"

namespace norvane::gateway::anthropic {

// `provider` selects the provider's namespace of the kept fields; `max_output_tokens` is the roster's ceiling
// for the model, used when the request names no max_tokens. Fails with NotImplemented or InvalidInput. A
// request given to keep has its turns' blocks taken apart rather than copied from.
Result<protocol::anthropic::MessagesRequest> render_anthropic_request(const GatewayRequest& request,
                                                                      std::string_view provider,
                                                                      std::optional<std::uint32_t> max_output_tokens);
Result<protocol::anthropic::MessagesRequest> render_anthropic_request(GatewayRequest&& request,
                                                                      std::string_view provider,
                                                                      std::optional<std::uint32_t> max_output_tokens);

}  // namespace norvane::gateway::anthropic
