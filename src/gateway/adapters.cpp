#include "gateway/adapter.hpp"

#include "gateway/anthropic/api/messages/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/adapter.hpp"

namespace norvane::gateway {

const ProtocolAdapter& adapter_for(Protocol protocol) {
  switch (protocol) {
    case Protocol::openai_compat:
      return openai_compat::chat_completions_adapter();
    case Protocol::anthropic:
      return anthropic::messages_adapter();
  }
  return openai_compat::chat_completions_adapter();
}

}  // namespace norvane::gateway
