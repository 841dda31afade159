#pragma once
// The failover loops: one request tried over the candidates of its plan, in order, moving on after failures
// worth retrying. The whole-reply loop ends with the caller's reply; the stream loop commits to the first
// candidate whose stream yields a first event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "client.hpp"
#include "error.hpp"
#include "gateway/anthropic/api/messages/stream.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/stream.hpp"
#include "planning.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane {

// Failures after which the next candidate is tried: network failures and the upstream kinds that another
// provider may not share (rate limits, quota, overload, server errors, authentication, permission, unknown model).
bool retried_when_opening(ErrorKind kind) noexcept;
// Before a stream's first event, a truncated or stalled stream is given up as well.
bool retried_on_first_read(ErrorKind kind) noexcept;

asio::awaitable<Result<protocol::openai_compat::CreateChatCompletionResponse>> failover_reply(
    const Client& client, const protocol::openai_compat::CreateChatCompletionRequest& request, FailoverPlan& plan);

// The open upstream side of a committed stream.
using StreamReader = std::variant<gateway::openai_compat::OpenAiCompatStream, gateway::anthropic::AnthropicStream>;
asio::awaitable<gateway::StreamEvent> next_event(StreamReader& reader);

// What the first read of a committed stream produced and nobody has taken yet.
struct StreamEnd {};
using FirstItem = std::variant<std::monostate, protocol::openai_compat::CreateChatCompletionStreamResponse,
                               StreamEnd, Error>;

struct OpenedStream {
  StreamReader reader;
  FirstItem first;
  std::string model_key;  // written into every chunk's `model`
  gateway::openai_compat::StreamRenderState render_state;
  std::string_view provider_name;  // interned
};

// `stall_limit_secs`: each upstream read waits at most this long (none: only the HTTP client's total timeout).
asio::awaitable<Result<OpenedStream>> failover_stream(const Client& client,
                                                      const protocol::openai_compat::CreateChatCompletionRequest& request,
                                                      FailoverPlan& plan, std::optional<std::uint64_t> stall_limit_secs);

}  // namespace norvane
