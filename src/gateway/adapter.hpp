#pragma once
// One protocol as the failover loops see it: render a caller's request for a candidate, read an error reply,
// read a whole reply, decode a stream's events. Each protocol implements this once, in its own folder, and its
// descriptor (protocol/<p>/descriptor.hpp) leads to it; sending is the one transport (http/transport.hpp)
// with the descriptor's path and headers. The failover loops never branch on the protocol.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "gateway/types/protocol.hpp"
#include "gateway/types/response.hpp"
#include "gateway/types/stream_event.hpp"
#include "http/reply.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "http/transport.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/request_credential.hpp"

namespace norvane::gateway {

using norvane::UpstreamTarget;

namespace openai_compat {
class StreamRenderState;
}

// A request body ready to send, and whether it asks for a stream.
struct RenderedBody {
  std::string text;
  bool stream = false;
};

// What an adapter keeps from rendering one request for one candidate, to serve the next candidates of the
// same request without rendering it again. One per protocol and request; the failover loop owns it.
struct RenderMemo {
  std::optional<RenderedBody> without_model;  // the body written with an empty model, when the protocol allows
};

// What one event of a stream gave: a chunk, the end, or the error that ends the stream (or nothing), and
// whether the protocol's own end came with it.
struct DecodedEvent {
  std::optional<StreamEvent> event;
  bool ends = false;
};

// One event as the caller will see it: its chunk already written as the caller's, or else the decoded event.
struct CallerEvent {
  std::optional<std::string> text;
  DecodedEvent decoded;
};

// Decodes one stream's events in order. Keeps whatever the protocol carries from event to event.
class EventDecoder {
 public:
  virtual ~EventDecoder() = default;
  // One event's data. A chunk that the decoder can write as the caller's chunk (under `model`, its tool-call
  // pieces numbered through `state`), byte for byte as the neutral chunk would render, comes back as that text;
  // anything else as the decoded event.
  virtual CallerEvent decode_for_caller(std::string_view data, std::string_view model,
                                        openai_compat::StreamRenderState& state) = 0;
};

class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;

  // The caller's request rendered for `target`, or the refusal (NotImplemented, InvalidInput).
  virtual Result<RenderedBody> render(const protocol::openai_compat::CreateChatCompletionRequest& caller,
                                      const UpstreamTarget& target, RenderMemo& memo) const = 0;
  // A reply with a failing status, classified into an upstream error kind, with every secret of the target's
  // credential that the body echoes replaced by a marker.
  virtual Error read_error(const UpstreamTarget& target, HttpReply reply) const = 0;
  // A successful whole reply into the neutral reply, or Decode.
  virtual Result<GatewayResponse> read_reply(std::string_view provider, std::string_view body) const = 0;
  // The decoder of one stream's events, and the data text that ends the stream, if the protocol has one. The
  // decoder keeps what it needs of `target` (its credential, to keep it out of error texts): a stream outlives
  // the client that opened it.
  virtual std::unique_ptr<EventDecoder> event_decoder(const UpstreamTarget& target, bool include_usage) const = 0;
  virtual std::optional<std::string_view> end_sentinel() const = 0;
};

// The adapter that speaks `protocol`.
const ProtocolAdapter& adapter_for(Protocol protocol);

// Sends one rendered body for `protocol` to `target`: the one transport, with the protocol's path and headers.
asio::awaitable<Result<runtime::HttpResponse>> send(Protocol protocol, const UpstreamTarget& target, std::string body);

}  // namespace norvane::gateway
