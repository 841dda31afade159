#pragma once
// The OpenAI-compatible protocol as the rest of the library sees it.
#include "protocol/descriptor.hpp"

namespace norvane::gateway {
class ProtocolAdapter;
}

namespace norvane::protocol::openai_compat {

inline constexpr ApiDescriptor kApis[] = {
    {"openai_compat_chat_completions", "OpenAiCompatChatCompletions", Road::WholeReply},
    {"openai_compat_chat_completions_stream", "OpenAiCompatChatCompletionsStream", Road::Stream},
    {"openai_compat_responses", "OpenAiCompatResponses", Road::None},
};

struct Descriptor {
  static constexpr ProtocolDescriptor data{Protocol{0}, "openai_compat", "chunks", "openai_compat", kApis,
                                           {"Authorization", "Bearer "}, "/chat/completions", {},
                                           {.foreign_tool_call_pieces = true, .signed_reasoning_in_requests = false}};
  // Defined in the gateway's folder of this protocol.
  static const gateway::ProtocolAdapter& adapter();
};

inline constexpr Protocol kProtocol = Descriptor::data.id;

}  // namespace norvane::protocol::openai_compat
