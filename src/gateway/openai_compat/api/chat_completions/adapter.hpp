#pragma once
// The OpenAI-compatible chat-completions protocol as one adapter.
#include "gateway/adapter.hpp"

namespace norvane::gateway::openai_compat {

const ProtocolAdapter& chat_completions_adapter();

}  // namespace norvane::gateway::openai_compat
