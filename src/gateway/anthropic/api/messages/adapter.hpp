#pragma once
// The Anthropic messages protocol as one adapter.
#include <string_view>

#include "errors/error.hpp"
#include "gateway/adapter.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"

namespace norvane::gateway::anthropic {

const ProtocolAdapter& messages_adapter();

// An `error` event of `provider`'s stream, classified like an HTTP error body that came with status 200.
Error error_event_to_upstream_error(std::string_view provider, const protocol::anthropic::MessageStreamEvent& event);

// Decodes one Anthropic stream: message_stop and error events end it; a body that ends before either is
// truncated.
std::unique_ptr<EventDecoder> messages_event_decoder(std::string_view provider, bool include_usage);

}  // namespace norvane::gateway::anthropic
