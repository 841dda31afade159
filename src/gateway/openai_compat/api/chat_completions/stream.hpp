#pragma once
// The open upstream side of one streamed chat-completions exchange: reads server-sent events until one
// yields a chunk. "[DONE]" ends the stream; a body that ends without it is a truncated stream.
#include <cstdint>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "gateway/types/stream_event.hpp"
#include "http.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "runtime/http_client.hpp"

namespace norvane::gateway::openai_compat {

class OpenAiCompatStream {
 public:
  // `stall_limit_secs`: each body read waits at most this long (none: only the client's total timeout).
  // `provider` is the roster's interned name.
  OpenAiCompatStream(runtime::HttpBody body, std::optional<std::uint64_t> stall_limit_secs, std::string_view provider);

  // The next chunk, the end, or the error that ends the stream; after an error or the end, always the end.
  // One call at a time.
  asio::awaitable<StreamEvent> next_event();

  // One event's data as a chunk record, or Decode with the reader's message and position.
  Result<protocol::openai_compat::CreateChatCompletionStreamResponse> parse_stream_chunk(std::string_view text) const;

 private:
  runtime::HttpBody body_;
  SseDecoder decoder_;
  std::optional<std::uint64_t> stall_limit_secs_;
  std::string_view provider_;
  bool failed_ = false;
  bool body_ended_ = false;
};

}  // namespace norvane::gateway::openai_compat
