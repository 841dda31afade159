#pragma once
// Test helpers for stream reading: a pump whose items are a test's own one-line description of each neutral
// chunk, so that table cases can state what a protocol's decoder made of a body, read by read. Events are
// decoded as a stream's caller gets them (`decode_for_caller`); a chunk the decoder wrote as the caller's is
// read back into the neutral chunk to be described.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "errors/error.hpp"
#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "http/sse_pump.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::gateway::testing {

using DescribeChunk = std::function<std::string(const GatewayChunk&)>;

class DescribingHandler final : public SseEventHandler {
 public:
  DescribingHandler(std::unique_ptr<EventDecoder> decoder, DescribeChunk describe)
      : decoder_(std::move(decoder)), describe_(std::move(describe)) {}

  EventOutcome on_event(std::string_view data) override {
    CallerEvent caller = decoder_->decode_for_caller(data, "caller/model", render_state_);
    if (caller.text) {
      auto written = protocol::openai_compat::CreateChatCompletionStreamResponse::parse(*caller.text);
      if (!written.ok()) return {StreamItem(fail(Error::internal("unreadable caller chunk: " + *caller.text))), false};
      return {StreamItem(std::optional<std::string>(describe_(openai_compat::chunk_from_wire(std::move(*written))))),
              caller.decoded.ends};
    }
    DecodedEvent& decoded = caller.decoded;
    EventOutcome out{std::nullopt, decoded.ends};
    if (!decoded.event) return out;
    if (!*decoded.event)
      out.item = StreamItem(fail(std::move(*decoded.event).error()));
    else if (!**decoded.event)
      out.item = StreamItem(std::optional<std::string>());
    else
      out.item = StreamItem(std::optional<std::string>(describe_(***decoded.event)));
    return out;
  }

 private:
  std::unique_ptr<EventDecoder> decoder_;
  DescribeChunk describe_;
  openai_compat::StreamRenderState render_state_;
};

// The pump of `protocol`'s stream over `body` (an empty body for a pump that the test feeds itself).
inline std::shared_ptr<SsePump> describing_pump(Protocol protocol, runtime::HttpBody body, std::string_view provider,
                                                DescribeChunk describe, bool include_usage = false,
                                                std::optional<std::uint64_t> stall_secs = std::nullopt) {
  const ProtocolAdapter& adapter = adapter_for(protocol);
  UpstreamTarget target;
  target.provider = provider;
  return SsePump::start(std::move(body),
                        std::make_unique<DescribingHandler>(adapter.event_decoder(target, include_usage),
                                                            std::move(describe)),
                        provider, adapter.end_sentinel(), stall_secs);
}

// One item as text: the description, "end", or "error:<kind number>:<message>".
inline std::string describe_item(const StreamItem& item) {
  if (!item.ok()) return "error:" + std::to_string(static_cast<int>(item.error().kind())) + ":" + item.error().fmt();
  if (!*item) return "end";
  return **item;
}

}  // namespace norvane::gateway::testing
