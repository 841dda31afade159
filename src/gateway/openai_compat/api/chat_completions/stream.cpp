/*
 * Pulls server-sent events from an upstream HTTP body and turns each data event into a neutral
 * stream event. next_event alternates between draining complete events from the decoder and
 * reading more bytes under the optional stall limit. failed_, decoder_.done and body_ended_ are
 * terminal states, checked at the top of every call.
 */
#include "gateway/openai_compat/api/chat_completions/stream.hpp"

#include <chrono>
#include <string>
#include <utility>

#include "gateway/openai_compat/api/chat_completions/chunk.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

constexpr std::string_view kDoneSentinel = "[DONE]";

// A limit too long for the clock's duration is cut to about thirty years: a read that never stalls.
std::chrono::steady_clock::duration stall_duration(std::uint64_t secs) {
  // This is about 946 million seconds. The cap keeps the cast to a signed count and the clock
  // conversion from overflowing, for example when the limit is the largest 64-bit value.
  constexpr std::uint64_t kThirtyYears = 30ull * 365 * 24 * 60 * 60;
  return std::chrono::seconds(static_cast<std::int64_t>(secs < kThirtyYears ? secs : kThirtyYears));
}

}  // namespace

OpenAiCompatStream::OpenAiCompatStream(runtime::HttpBody body, std::optional<std::uint64_t> stall_limit_secs,
                                       std::string_view provider)
    : body_(std::move(body)), decoder_(kDoneSentinel), stall_limit_secs_(stall_limit_secs), provider_(provider) {}

Result<wire::CreateChatCompletionStreamResponse> OpenAiCompatStream::parse_stream_chunk(std::string_view text) const {
  auto chunk = wire::CreateChatCompletionStreamResponse::parse(text);
  if (!chunk.ok()) return fail(Error(Error::Decode{provider_, chunk.error().display()}));
  return std::move(*chunk);
}

asio::awaitable<StreamEvent> OpenAiCompatStream::next_event() {
  std::optional<std::chrono::steady_clock::duration> stall;
  if (stall_limit_secs_) stall = stall_duration(*stall_limit_secs_);
  for (;;) {
    if (failed_ || decoder_.done) co_return std::nullopt;
    // Reached when the body ended without "[DONE]", either at once or on the call after the last
    // flushed event was returned.
    if (body_ended_) {
      failed_ = true;
      co_return fail(Error(Error::StreamTruncated{provider_}));
    }
    std::optional<std::string> data;
    auto lines = sse_read_lines(decoder_);
    if (!lines.ok()) {
      failed_ = true;
      co_return fail(Error(Error::Decode{provider_, lines.error().message()}));
    }
    data = std::move(*lines);
    if (!data) {
      if (decoder_.done) co_return std::nullopt;
      auto read = co_await body_.next_chunk(stall);
      switch (read.kind) {
        case runtime::BodyRead::Kind::Bytes:
          decoder_.append(read.bytes);
          continue;
        case runtime::BodyRead::Kind::Stalled:
          failed_ = true;
          co_return fail(Error(Error::StreamStalled{provider_, *stall_limit_secs_}));
        case runtime::BodyRead::Kind::Failed:
          failed_ = true;
          co_return fail(Error(Error::Network{provider_, std::move(read.error.message)}));
        case runtime::BodyRead::Kind::End:
          // Data lines not yet closed by a blank line still make an event.
          body_ended_ = true;
          data = sse_take_event(decoder_);
          // With nothing left over, the loop returns to the top: it ends there if "[DONE]" was
          // seen and otherwise reports truncation.
          if (!data) continue;
          break;
      }
    }
    auto chunk = parse_stream_chunk(*data);
    // A chunk that fails to parse ends the stream, and later calls report the end.
    if (!chunk.ok()) {
      failed_ = true;
      co_return fail(std::move(chunk).error());
    }
    co_return chunk_from_wire(std::move(*chunk));
  }
}

}  // namespace norvane::gateway::openai_compat
