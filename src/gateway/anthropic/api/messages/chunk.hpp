#pragma once
// Anthropic stream events into neutral chunks. Anthropic names the message once, in message_start, and
// reports the usage in message_delta; the state carries both to the later chunks.
#include <cstdint>
#include <optional>
#include <string>

#include "gateway/types/response.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"

namespace norvane::gateway::anthropic {

struct AnthropicStreamState {
  std::optional<GatewayUsage> pending_usage;  // reported by the next message_stop
  std::string message_id;
  std::string model;
  std::optional<std::uint32_t> input_tokens;
  std::optional<std::uint32_t> cache_read_tokens;
  std::optional<std::uint32_t> cache_creation_tokens;
  bool include_usage = false;  // the caller asked for stream_options.include_usage
};

// At most one chunk per event: content_block_stop, ping, a message_stop with no usage to report (and error,
// which the stream reader turns into its error) give nothing.
std::optional<GatewayChunk> chunk_from_anthropic_event(AnthropicStreamState& state,
                                                       protocol::anthropic::MessageStreamEvent event);

}  // namespace norvane::gateway::anthropic
