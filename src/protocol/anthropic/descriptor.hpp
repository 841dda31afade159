#pragma once
// The Anthropic messages protocol as the rest of the library sees it.
#include "protocol/descriptor.hpp"

namespace norvane::gateway {
class ProtocolAdapter;
}

namespace norvane::protocol::anthropic {

inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

inline constexpr ApiDescriptor kApis[] = {
    {"anthropic_messages", "AnthropicMessages", Road::WholeReply},
    {"anthropic_messages_stream", "AnthropicMessagesStream", Road::Stream},
};
inline constexpr HeaderField kHeaders[] = {{"anthropic-version", kAnthropicVersion}};

struct Descriptor {
  static constexpr ProtocolDescriptor data{Protocol{1}, "anthropic", "events", "anthropic", kApis,
                                           {"x-api-key", ""}, "/messages", kHeaders,
                                           {.foreign_tool_call_pieces = false, .signed_reasoning_in_requests = true}};
  // Defined in the gateway's folder of this protocol.
  static const gateway::ProtocolAdapter& adapter();
};

inline constexpr Protocol kProtocol = Descriptor::data.id;

}  // namespace norvane::protocol::anthropic
