#pragma once
// The OpenAI-compatible chat-completions protocol as one adapter.
#include "gateway/adapter.hpp"

namespace norvane::gateway::openai_compat {

const ProtocolAdapter& chat_completions_adapter();

// One event's data text as a provider's chunk: the neutral chunk, or Decode with the reader's message.
StreamEvent decode_stream_chunk(std::string_view provider, std::string_view data);

}  // namespace norvane::gateway::openai_compat
