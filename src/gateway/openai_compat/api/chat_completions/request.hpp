#pragma once
// Reading the caller's chat-completions request into the neutral request for one candidate. Beside the
// neutral fields, the request, each message and each tool keep JSON copies of the caller's own fields under
// "openai_compat", which the OpenAI-compatible renderer prefers, so that provider gets what the caller wrote;
// a request read for a renderer that does not restore them keeps only the caller's undeclared keys.
#include <string>

#include "gateway/types/request.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"

namespace norvane::gateway::openai_compat {

// Which JSON copies of the caller's fields the neutral request keeps under "openai_compat".
enum class KeptCopies {
  All,  // the request's, each message's and each tool's: what the OpenAI-compatible renderer prefers
  // Only the caller's undeclared request keys: enough for a renderer that never restores "openai_compat"
  // (the Anthropic one reads them only to refuse what it cannot map), without building the rest.
  UndeclaredOnly,
};

// Never fails: every request the wire model accepted converts. The neutral fields are the same whichever
// copies are kept. A request given to keep is taken apart; a borrowed one is copied from, only what is kept.
GatewayRequest request_from_wire(protocol::openai_compat::CreateChatCompletionRequest&& request,
                                 std::string upstream_model, KeptCopies copies = KeptCopies::All);
GatewayRequest request_from_wire(const protocol::openai_compat::CreateChatCompletionRequest& request,
                                 std::string upstream_model, KeptCopies copies = KeptCopies::All);

}  // namespace norvane::gateway::openai_compat
