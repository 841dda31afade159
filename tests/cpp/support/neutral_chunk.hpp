#pragma once
// A chat-completions event read the neutral way: parsed, then converted to the neutral chunk. The stream decoder
// writes most chunks straight as the caller's; this is what they must equal once rendered.
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::gateway::testing {

// The neutral chunk of one event's data text, or Decode with the reader's message.
inline StreamEvent neutral_chat_chunk(std::string_view provider, std::string_view data) {
  auto chunk = protocol::openai_compat::CreateChatCompletionStreamResponse::parse(data);
  if (!chunk.ok()) return fail(Error(Error::Decode{provider, chunk.error().display()}));
  return openai_compat::chunk_from_wire(std::move(*chunk));
}

}  // namespace norvane::gateway::testing
