#pragma once
// One protocol as the failover loops see it: render a caller's request for a candidate, send it, read an
// error reply, read a whole reply, decode a stream's events. Each protocol implements this once, in its own
// folder, and registers it in adapters.cpp; the failover loops never branch on the protocol.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "gateway/types/protocol.hpp"
#include "gateway/types/response.hpp"
#include "gateway/types/stream_event.hpp"
#include "http.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "runtime/http_client.hpp"
#include "runtime/request_credential.hpp"

namespace norvane::gateway {

// Where one candidate's request goes. Everything is borrowed for the duration of the call.
struct UpstreamTarget {
  const runtime::HttpClient* http = nullptr;
  std::string_view base_url;
  const runtime::RequestCredential* credential = nullptr;  // null: the provider takes none
  std::string_view provider;                // the roster's interned name
  std::string_view upstream_model;
  std::optional<std::uint32_t> max_output_tokens;  // the roster's ceiling for the model
  runtime::AbandonFlag abandoned;                  // set once the caller has given the request up
};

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

// Decodes one stream's events in order. Keeps whatever the protocol carries from event to event.
class EventDecoder {
 public:
  virtual ~EventDecoder() = default;
  virtual DecodedEvent decode(std::string_view data) = 0;
};

class ProtocolAdapter {
 public:
  virtual ~ProtocolAdapter() = default;

  // The caller's request rendered for `target`, or the refusal (NotImplemented, InvalidInput).
  virtual Result<RenderedBody> render(const protocol::openai_compat::CreateChatCompletionRequest& caller,
                                      const UpstreamTarget& target, RenderMemo& memo) const = 0;
  // Sends `body`; the response comes back once its head has arrived, its body unread. Fails with Internal
  // when the request cannot be built, with the credential's error, or with Network.
  virtual asio::awaitable<Result<runtime::HttpResponse>> send(const UpstreamTarget& target,
                                                              std::string body) const = 0;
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

}  // namespace norvane::gateway
