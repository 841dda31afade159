/*
 * Turns the server-sent-events body of one Anthropic reply into neutral chunks, one per next_event
 * call. next_event alternates take_buffered, which decodes lines already held in `decoder_`, with
 * body reads passed to on_read, which buffers bytes or records the end, a stall or a network
 * failure. Each data payload goes through on_data, where an error event becomes an upstream error
 * and any other event updates the shared `state_` and may give a chunk. The `failed_`, `finished_`
 * and `body_ended_` flags make every call after the end or a failure report the end.
 */
#include "gateway/anthropic/api/messages/stream.hpp"

#include <chrono>
#include <utility>

#include "runtime/runtime.hpp"
#include "upstream_errors.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

// The event's JSON stands in as the error body, so no retry delay is given and a request id can
// come only from inside that JSON.
Error error_event_to_upstream_error(std::string_view provider, const wire::MessageStreamEvent& event) {
  return read_anthropic_error(provider, 200, wire::MessageStreamEvent::write_json(event), std::nullopt, std::nullopt);
}

AnthropicStream::AnthropicStream(runtime::HttpBody body, std::optional<std::uint64_t> stall_limit_secs,
                                 std::string_view provider, bool include_usage)
    : body_(std::move(body)), stall_limit_secs_(stall_limit_secs), provider_(provider) {
  state_.include_usage = include_usage;
}

asio::awaitable<StreamEvent> AnthropicStream::next_event() {
  std::optional<std::chrono::steady_clock::duration> stall;
  // Converted once per call; each body read in this call waits at most this long.
  if (stall_limit_secs_) stall = runtime::millis_from_secs(*stall_limit_secs_);
  for (;;) {
    // Buffered data is drained before any read, so events already received are yielded without
    // waiting on the network.
    if (auto out = take_buffered()) co_return std::move(*out);
    auto read = co_await body_.next_chunk(stall);
    if (auto out = on_read(std::move(read))) co_return std::move(*out);
  }
}

std::optional<StreamEvent> AnthropicStream::take_buffered() {
  for (;;) {
    if (failed_ || finished_) return StreamEvent{std::nullopt};
    // Reached after the end's tail was handed on without message_stop or an error event setting
    // `finished_`.
    if (body_ended_) {
      failed_ = true;
      return StreamEvent{fail(Error(Error::StreamTruncated{provider_}))};
    }
    auto lines = sse_read_lines(decoder_);
    if (!lines) {
      failed_ = true;
      return StreamEvent{fail(Error(Error::Decode{provider_, lines.error().message()}))};
    }
    // The outer value reports a decode failure; an empty inner value means the buffer holds no
    // complete event yet.
    if (!*lines) return std::nullopt;
    // An event that gives no chunk is skipped and the next buffered line is tried.
    if (auto out = on_data(**lines)) return out;
  }
}

std::optional<StreamEvent> AnthropicStream::on_read(runtime::BodyRead read) {
  using Kind = runtime::BodyRead::Kind;
  switch (read.kind) {
    case Kind::Bytes:
      decoder_.append(read.bytes);
      return std::nullopt;
    case Kind::End:
      body_ended_ = true;
      // Data lines whose closing blank line never came still form an event.
      if (auto data = sse_take_event(decoder_)) return on_data(*data);
      return std::nullopt;
    case Kind::Stalled:
      failed_ = true;
      return StreamEvent{fail(Error(Error::StreamStalled{provider_, stall_limit_secs_.value_or(0)}))};
    case Kind::Failed:
      failed_ = true;
      return StreamEvent{fail(Error(Error::Network{provider_, std::move(read.error.message)}))};
  }
  return std::nullopt;
}

std::optional<StreamEvent> AnthropicStream::on_data(std::string_view data) {
  auto event = wire::MessageStreamEvent::parse(data, provider_, finished_, failed_);
  if (!event) return StreamEvent{fail(std::move(event).error())};
  if (std::holds_alternative<wire::ErrorEvent>(event->value))
    return StreamEvent{fail(error_event_to_upstream_error(provider_, *event))};
  // Events that yield no chunk return nothing, so the caller keeps reading.
  if (auto chunk = chunk_from_anthropic_event(state_, std::move(*event))) return StreamEvent{std::move(chunk)};
  return std::nullopt;
}

}  // namespace norvane::gateway::anthropic
