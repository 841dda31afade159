#pragma once
// Stream chunks: an OpenAI-compatible provider's chunk into the neutral chunk, and any neutral chunk into the
// caller's chunk, with tool-call pieces numbered per stream.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/types/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::gateway::openai_compat {

// The tool calls one stream has shown, as (choice index, upstream tool-call index) pairs in the order first
// met. Within a choice, the calls are numbered 0, 1, 2, ... in that order.
class StreamRenderState {
 public:
  // The caller-facing number of the pair, adding the pair when it is new.
  std::uint32_t position(std::uint32_t choice, std::uint32_t upstream_index);

 private:
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen_;
};

GatewayChunk chunk_from_wire(protocol::openai_compat::CreateChatCompletionStreamResponse chunk);

// Kept values are moved out of the chunk, so a caller that has no further use for it passes it by std::move.
protocol::openai_compat::CreateChatCompletionStreamResponse chunk_to_wire(GatewayChunk chunk,
                                                                          std::string_view provider,
                                                                          StreamRenderState& state);

// Writes an upstream chunk straight as the caller's chunk, under `model`, its tool-call pieces numbered through
// `state`: the very bytes `chunk_to_wire(chunk_from_wire(chunk))` would give with that model. Only a chunk
// whose every part is shown to come back unchanged that way is written so; for any other it answers false,
// leaving `chunk`, `state` and `out` as they were, and the caller takes the neutral way.
bool write_caller_chunk(protocol::openai_compat::CreateChatCompletionStreamResponse& chunk, std::string_view model,
                        StreamRenderState& state, std::string& out);

}  // namespace norvane::gateway::openai_compat
