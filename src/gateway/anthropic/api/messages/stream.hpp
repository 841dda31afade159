#pragma once
// The open side of one streamed Anthropic exchange: reads the server-sent-events body of a 2xx reply and
// yields one neutral chunk per call. A stream ends with message_stop or an error event; a body that ends
// before either is truncated.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/types/stream_event.hpp"
#include "http.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "runtime/http_client.hpp"

namespace norvane::gateway::anthropic {

// An `error` event of `provider`'s stream, classified like an HTTP error body that came with status 200.
Error error_event_to_upstream_error(std::string_view provider, const protocol::anthropic::MessageStreamEvent& event);

class AnthropicStream {
 public:
  // With `stall_limit_secs`, every body read that waits longer than that fails the stream with
  // StreamStalled; without it only the client's total timeout bounds it. `provider` is the roster's interned
  // name. `include_usage`: the caller asked for stream_options.include_usage.
  AnthropicStream(runtime::HttpBody body, std::optional<std::uint64_t> stall_limit_secs, std::string_view provider,
                  bool include_usage);

  // Reads as far as the next chunk: the chunk, the end, or the error that ends the stream; after the end or
  // an error, always the end. One call at a time; a cancelled call loses nothing that was read.
  asio::awaitable<StreamEvent> next_event();

  // The two halves of next_event without the I/O between them (next_event alternates them with body reads):
  // the outcome of the bytes already buffered, or nothing when another body read is needed; and taking one
  // body read in, with the outcome it completes, or nothing to read on.
  std::optional<StreamEvent> take_buffered();
  std::optional<StreamEvent> on_read(runtime::BodyRead read);

 private:
  std::optional<StreamEvent> on_data(std::string_view data);

  runtime::HttpBody body_;
  SseDecoder decoder_;
  std::optional<std::uint64_t> stall_limit_secs_;
  std::string_view provider_;
  bool failed_ = false;
  bool finished_ = false;  // message_stop or an error event was read
  bool body_ended_ = false;
  AnthropicStreamState state_;
};

}  // namespace norvane::gateway::anthropic
