/*
 * Puts the Anthropic messages protocol behind the adapter interface that the failover loops use.
 * Rendering turns the caller's chat-completions request into the neutral request, refuses fields
 * that have no Anthropic mapping, and then renders and serializes the Anthropic body for each
 * candidate. Error replies, whole replies and stream events go to the Anthropic readers. A
 * stream's decoder keeps an AnthropicStreamState from event to event, so later chunks carry the
 * message id, model and counts that only earlier events give. The adapter is one instance for the
 * life of the process, reached through the descriptor's adapter().
 */
#include "gateway/anthropic/api/messages/adapter.hpp"

#include <utility>

#include "gateway/anthropic/api/messages/chunk.hpp"
#include "gateway/anthropic/api/messages/refusal.hpp"
#include "gateway/anthropic/api/messages/render.hpp"
#include "gateway/anthropic/api/messages/response.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/descriptor.hpp"
#include "gateway/anthropic/errors.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

// provider_ is a string_view, so the provider text passed in must stay alive for as long as the
// decoder does.
class MessageEvents final : public EventDecoder {
 public:
  MessageEvents(std::string_view provider, bool include_usage) : provider_(provider) {
    // Kept in the state so that message_delta works out pending usage only when the caller asked
    // for it.
    state_.include_usage = include_usage;
  }

  // Every chunk takes the neutral way: an Anthropic event is never the caller's chunk as it stands.
  CallerEvent decode_for_caller(std::string_view data, std::string_view, openai_compat::StreamRenderState&) override {
    return {std::nullopt, decode(data)};
  }

 private:
  // A parse failure or an error event ends the stream with that error. Any other event ends it
  // only when the parser sets `finished`. An event that gives no chunk comes back with an empty
  // event and that same `ends` flag.
  DecodedEvent decode(std::string_view data) {
    bool finished = false;
    auto event = wire::MessageStreamEvent::parse(data, provider_, finished);
    if (!event) return {StreamEvent(fail(std::move(event).error())), true};
    // An error event carries no HTTP status of its own, so it is classified as if its JSON were a
    // failing body.
    if (std::holds_alternative<wire::ErrorEvent>(event->value))
      return {StreamEvent(fail(error_event_to_upstream_error(provider_, *event))), true};
    DecodedEvent out{std::nullopt, finished};
    if (auto chunk = chunk_from_anthropic_event(state_, std::move(*event))) out.event = StreamEvent(std::move(chunk));
    return out;
  }

  std::string_view provider_;
  AnthropicStreamState state_;
};

class MessagesAdapter final : public ProtocolAdapter {
 public:
  // Rendered per candidate: the provider's namespace and the model's output ceiling shape the body. This
  // renderer never restores the chat-completions copies of the caller's fields, so none are made.
  Result<RenderedBody> render(const protocol::openai_compat::CreateChatCompletionRequest& caller,
                              const UpstreamTarget& target, RenderMemo&) const override {
    // The candidate's upstream model goes into the neutral request. The memo goes unused because
    // each candidate's provider and output ceiling change the body.
    GatewayRequest neutral = openai_compat::request_from_wire(caller, std::string(target.upstream_model),
                                                              openai_compat::KeptCopies::UndeclaredOnly);
    // Refuse before rendering, so an unmappable field fails the same way for every Anthropic
    // candidate.
    if (auto refused = refuse_unmapped_openai_fields(neutral); !refused) return fail(std::move(refused).error());
    auto rendered = render_anthropic_request(std::move(neutral), target.provider, target.max_output_tokens);
    if (!rendered) return fail(std::move(rendered).error());
    // A request that leaves `stream` unset is sent and treated as non-streaming.
    return RenderedBody{wire::MessagesRequest::write_json(*rendered), rendered->stream.value_or(false)};
  }

  Error read_error(const UpstreamTarget& target, HttpReply reply) const override {
    // The reply is taken by value, so its request id can be moved into the error.
    return read_anthropic_error(target.provider, reply.status, reply.body, reply.retry_after_secs,
                                std::move(reply.request_id));
  }

  Result<GatewayResponse> read_reply(std::string_view provider, std::string_view body) const override {
    auto message = wire::Message::parse(body);
    // The parser's message goes into the Decode error, together with the provider that sent the
    // body.
    if (!message) return fail(Error(Error::Decode{provider, message.error().display()}));
    return response_from_anthropic(std::move(*message));
  }

  std::unique_ptr<EventDecoder> event_decoder(const UpstreamTarget& target, bool include_usage) const override {
    // The decoder keeps only the provider of the target.
    return messages_event_decoder(target.provider, include_usage);
  }

  // No data text ends an Anthropic stream: decode reports the end from message_stop or an error
  // event.
  std::optional<std::string_view> end_sentinel() const override { return std::nullopt; }
};

}  // namespace

Error error_event_to_upstream_error(std::string_view provider, const wire::MessageStreamEvent& event) {
  // The event is written back to JSON and read by the same reader as an HTTP error body. It uses
  // status 200 and no retry-after or request id, since it came inside a successful stream.
  return read_anthropic_error(provider, 200, wire::MessageStreamEvent::write_json(event), std::nullopt, std::nullopt);
}

std::unique_ptr<EventDecoder> messages_event_decoder(std::string_view provider, bool include_usage) {
  return std::make_unique<MessageEvents>(provider, include_usage);
}

const ProtocolAdapter& messages_adapter() {
  static const auto* adapter = new MessagesAdapter();  // never destroyed: calls may run at exit
  return *adapter;
}

}  // namespace norvane::gateway::anthropic

namespace norvane {
// The descriptor's hook, which adapter_for reaches through the protocol list.
const gateway::ProtocolAdapter& protocol::anthropic::Descriptor::adapter() { return gateway::anthropic::messages_adapter(); }
}  // namespace norvane
