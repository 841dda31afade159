/*
 * Tries one chat-completions request on each candidate of a failover plan in turn. For each
 * candidate, the caller's request is copied, read into the neutral model with that candidate's
 * upstream model, rendered for the candidate's protocol (Anthropic or OpenAI-compatible) and sent.
 * Each failure's kind is checked against a bit-mask set: a kind in the set is logged and recorded,
 * then the next candidate is tried; any other kind is returned at once. The whole-reply loop reads
 * the body and turns a 2xx body into the caller's reply. The stream loop commits to a candidate
 * only after its first read. Both loops advance `plan.cursor` and fill `plan.attempts`, so the
 * plan carries the progress between calls.
 */
#include "failover.hpp"

#include <utility>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include "gateway/anthropic/api/messages/refusal.hpp"
#include "gateway/anthropic/api/messages/render.hpp"
#include "gateway/anthropic/api/messages/response.hpp"
#include "gateway/openai_compat/api/chat_completions/render.hpp"
#include "gateway/openai_compat/api/chat_completions/request.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"
#include "http.hpp"
#include "log.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/anthropic/messages/transport.hpp"
#include "protocol/openai_compat/chat_completions/transport.hpp"
#include "upstream_errors.hpp"

namespace norvane {

namespace oa = protocol::openai_compat;
namespace an = protocol::anthropic;
using gateway::GatewayRequest;
using gateway::GatewayResponse;
using gateway::Protocol;

namespace {

// The log target of every warning and info line written by this file.
constexpr std::string_view kTarget = "norvane::client";

// Kinds as a bit mask over their numbers, so the sets read as the tables they are.
constexpr std::uint32_t bit(ErrorKind k) { return std::uint32_t{1} << static_cast<unsigned>(k); }
constexpr std::uint32_t kOpeningSet = bit(ErrorKind::Network) | bit(ErrorKind::RateLimited) |
                                      bit(ErrorKind::InsufficientQuota) | bit(ErrorKind::Overloaded) |
                                      bit(ErrorKind::UpstreamServerError) | bit(ErrorKind::UpstreamAuthentication) |
                                      bit(ErrorKind::UpstreamPermission) | bit(ErrorKind::UpstreamModelNotFound);
// A stream's first read also gives up on StreamTruncated (7) and StreamStalled (8); any other
// first-read failure, such as Decode, is handed to the caller as the committed stream's first
// item.
constexpr std::uint32_t kFirstReadSet = kOpeningSet | bit(ErrorKind::StreamTruncated) | bit(ErrorKind::StreamStalled);

// Which loop sends the request, and so whether the rendered request must ask for a stream.
enum class Road { WholeReply, Stream };

// A loop dropped at a waiting point (its deadline, or the caller cancelling) ends there: the failure that the
// interrupted operation reports is an artefact of the cancellation, so it is neither recorded nor logged.
asio::awaitable<void> stop_if_cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  // Any cancellation type other than none counts; the thrown operation_aborted unwinds the loop
  // before the outcome is looked at.
  if (state.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
}

std::string_view base_url_for(const Client& client, const Candidate& candidate) {
  // A declared provider's own base_url wins; an undeclared provider, or one declared without a
  // base_url, gets the spec's default.
  const ProviderConfig* declared = client.declared(candidate.provider_spec->name);
  if (declared && declared->base_url) return *declared->base_url;
  return candidate.provider_spec->base_url;
}

Error stream_flag_refusal(Road road, Protocol protocol) {
  // On the stream road the rendered request lacked stream: true; on the whole-reply road it
  // carried it, and the text names events or chunks by protocol.
  if (road == Road::Stream) return Error::invalid_input("a streamed request must carry stream: true");
  return Error::invalid_input(protocol == Protocol::anthropic
                                  ? "stream: true asks for events; a whole reply cannot carry them"
                                  : "stream: true asks for chunks; a whole reply cannot carry them");
}

struct SentExchange {
  runtime::HttpResponse response;
  bool include_usage = false;
};

// One candidate's request: the caller's request copied, read into the neutral model with the candidate's
// upstream model, rendered for its protocol and sent. The response comes back with its body unread.
asio::awaitable<Result<SentExchange>> send_to_candidate(const Client& client, const oa::CreateChatCompletionRequest& request,
                                                       const Candidate& candidate, Road road) {
  std::string_view provider = candidate.provider_spec->name;
  GatewayRequest neutral = gateway::openai_compat::request_from_wire(oa::CreateChatCompletionRequest::clone(request),
                                                                     candidate.model_spec->upstream_model);
  std::string_view base_url = base_url_for(client, candidate);
  // Read before `neutral` is rendered or moved; absent means false. Only the Anthropic stream
  // reader is given it later.
  bool include_usage = neutral.include_usage.value_or(false);

  if (candidate.protocol == Protocol::anthropic) {
    // The Anthropic path first refuses the OpenAI fields it cannot carry, then renders with the
    // model's max_output_tokens as a limit.
    if (auto refused = gateway::anthropic::refuse_unmapped_openai_fields(neutral); !refused)
      co_return fail(std::move(refused).error());
    auto rendered = gateway::anthropic::render_anthropic_request(neutral, provider,
                                                                 candidate.model_spec->capabilities.max_output_tokens);
    if (!rendered) co_return fail(std::move(rendered).error());
    // The caller's own stream flag must match the road. For example, stream: true through
    // failover_reply becomes InvalidInput, which is not in the opening set, so the loop returns it
    // without trying another candidate.
    if (rendered->stream.value_or(false) != (road == Road::Stream))
      co_return fail(stream_flag_refusal(road, candidate.protocol));
    auto sent = co_await an::MessagesTransport::send(client.http, base_url, candidate.credential, provider, *rendered);
    if (!sent) co_return fail(std::move(sent).error());
    co_return SentExchange{std::move(*sent), include_usage};
  }

  auto rendered = gateway::openai_compat::render_openai_compat_request(std::move(neutral), provider);
  if (!rendered) co_return fail(std::move(rendered).error());
  if (rendered->stream.value_or(false) != (road == Road::Stream))
    co_return fail(stream_flag_refusal(road, candidate.protocol));
  auto sent = co_await oa::ChatCompletionsTransport::send(client.http, base_url, candidate.credential, provider, *rendered);
  if (!sent) co_return fail(std::move(sent).error());
  co_return SentExchange{std::move(*sent), include_usage};
}

// Only 2xx counts as success, so a 3xx reply is read as an upstream error.
bool succeeded(std::uint16_t status) { return status >= 200 && status <= 299; }

// A reply with a failing status, read as the protocol's error body.
Error upstream_error(const Candidate& candidate, HttpReply reply) {
  std::string_view provider = candidate.provider_spec->name;
  // The error-body reader is picked by protocol; both readers get the status, body, Retry-After
  // seconds and request id.
  auto read = candidate.protocol == Protocol::anthropic ? read_anthropic_error : read_openai_compat_error;
  return read(provider, reply.status, reply.body, reply.retry_after_secs, std::move(reply.request_id));
}

// A successful whole reply, read in its protocol and rendered for the caller.
Result<oa::CreateChatCompletionResponse> caller_reply(const Candidate& candidate, const std::string& body) {
  std::string_view provider = candidate.provider_spec->name;
  GatewayResponse neutral;
  if (candidate.protocol == Protocol::anthropic) {
    auto message = an::Message::parse(body);
    // A body that does not parse becomes Decode for this provider. Decode is not retried, so the
    // whole-reply loop returns it at once.
    if (!message) return fail(Error(Error::Decode{provider, message.error().display()}));
    neutral = gateway::anthropic::response_from_anthropic(std::move(*message));
  } else {
    auto reply = oa::CreateChatCompletionResponse::parse(body);
    if (!reply) return fail(Error(Error::Decode{provider, reply.error().display()}));
    neutral = gateway::openai_compat::response_from_wire(std::move(*reply));
  }
  return gateway::openai_compat::response_to_wire(std::move(neutral), provider);
}

// When every candidate has failed: a lone `model` with its one attempt gets that attempt's error as is.
Error exhausted(FailoverPlan& plan) {
  // Only a plan not built from a models list, with exactly one recorded attempt, unwraps that
  // attempt's error. Anything else, zero attempts included, becomes CandidatesExhausted, which
  // takes the names and attempts out of the plan.
  if (!plan.from_models && plan.attempts.size() == 1) {
    Error only = std::move(*plan.attempts.front().error);
    plan.attempts.clear();
    return only;
  }
  return Error(Error::CandidatesExhausted{std::move(plan.names), std::move(plan.attempts)});
}

void give_up(FailoverPlan& plan, std::string_view message, std::string model_key, Error error) {
  // fmt runs before `error` is moved into the plan, so the log and the record show the same
  // failure.
  log::warn(kTarget, message, std::pair{"candidate", std::string_view(model_key)}, std::pair{"error", error.fmt()});
  record_attempt(plan, std::move(model_key), std::move(error));
}

void serving(std::string_view message, std::string_view model_key) {
  log::info(kTarget, message, std::pair{"candidate", model_key});
}

}  // namespace

// Each test is one mask lookup on the kind's bit.
bool retried_when_opening(ErrorKind kind) noexcept { return (kOpeningSet & bit(kind)) != 0; }
bool retried_on_first_read(ErrorKind kind) noexcept { return (kFirstReadSet & bit(kind)) != 0; }

asio::awaitable<gateway::StreamEvent> next_event(StreamReader& reader) {
  // The OpenAI-compatible alternative is tried first; otherwise the reader holds the Anthropic
  // stream.
  if (auto* openai = std::get_if<gateway::openai_compat::OpenAiCompatStream>(&reader)) co_return co_await openai->next_event();
  co_return co_await std::get<gateway::anthropic::AnthropicStream>(reader).next_event();
}

asio::awaitable<Result<oa::CreateChatCompletionResponse>> failover_reply(const Client& client,
                                                                        const oa::CreateChatCompletionRequest& request,
                                                                        FailoverPlan& plan) {
  while (plan.cursor < plan.names.size()) {
    // The cursor moves before the attempt, so a later call with this plan starts after this
    // candidate, even when this call returned its error.
    std::size_t index = plan.cursor++;
    // Copied, because give_up moves the key into the plan and exhausted later moves `plan.names`
    // out.
    std::string model_key = plan.names[index];
    const Candidate& candidate = plan.candidates[index];

    // This immediately awaited lambda gathers every failure of one attempt into one Result, so the
    // retry decision below is made in one place.
    auto outcome = co_await [&]() -> asio::awaitable<Result<oa::CreateChatCompletionResponse>> {
      auto sent = co_await send_to_candidate(client, request, candidate, Road::WholeReply);
      if (!sent) co_return fail(std::move(sent).error());
      auto reply = co_await http_execute(candidate.provider_spec->name, std::move(sent->response));
      if (!reply) co_return fail(std::move(reply).error());
      if (!succeeded(reply->status)) co_return fail(upstream_error(candidate, std::move(*reply)));
      co_return caller_reply(candidate, reply->body);
    }();
    // Checked before the outcome is used, so the failure of a cancelled attempt is neither
    // recorded nor logged.
    co_await stop_if_cancelled();

    if (outcome) {
      // The caller sees the plan's model key, not the upstream model name.
      outcome->model = model_key;
      serving("failover candidate serving", model_key);
      co_return outcome;
    }
    // A kind outside the opening set is returned unrecorded; the attempts recorded earlier stay in
    // the plan.
    if (!retried_when_opening(outcome.error().kind())) co_return outcome;
    give_up(plan, "failover candidate failed, trying next", std::move(model_key), std::move(outcome).error());
  }
  co_return fail(exhausted(plan));
}

asio::awaitable<Result<OpenedStream>> failover_stream(const Client& client, const oa::CreateChatCompletionRequest& request,
                                                      FailoverPlan& plan, std::optional<std::uint64_t> stall_limit_secs) {
  while (plan.cursor < plan.names.size()) {
    std::size_t index = plan.cursor++;
    std::string model_key = plan.names[index];
    const Candidate& candidate = plan.candidates[index];
    std::string_view provider = candidate.provider_spec->name;

    // Opening: everything up to and including the status check.
    auto opened = co_await [&]() -> asio::awaitable<Result<SentExchange>> {
      auto sent = co_await send_to_candidate(client, request, candidate, Road::Stream);
      if (!sent) co_return fail(std::move(sent).error());
      // A 2xx response goes back with its body unread, for the stream reader. Only a failing
      // status has its body read in full, to classify it.
      if (succeeded(sent->response.status)) co_return sent;
      auto reply = co_await http_execute(provider, std::move(sent->response));
      if (!reply) co_return fail(std::move(reply).error());
      co_return fail(upstream_error(candidate, std::move(*reply)));
    }();
    co_await stop_if_cancelled();
    if (!opened) {
      // Same rule as the whole-reply loop: a kind outside the opening set ends the loop with that
      // error.
      if (!retried_when_opening(opened.error().kind())) co_return fail(std::move(opened).error());
      give_up(plan, "failover stream candidate failed, trying next", std::move(model_key), std::move(opened).error());
      continue;
    }

    // Both readers take the body, the stall limit and the provider; only the Anthropic reader also
    // takes include_usage.
    StreamReader reader = candidate.protocol == Protocol::anthropic
                              ? StreamReader(std::in_place_type<gateway::anthropic::AnthropicStream>,
                                             std::move(opened->response.body), stall_limit_secs, provider,
                                             opened->include_usage)
                              : StreamReader(std::in_place_type<gateway::openai_compat::OpenAiCompatStream>,
                                             std::move(opened->response.body), stall_limit_secs, provider);
    // Made fresh for each candidate and handed on with the stream, so later chunks are rendered
    // from the state the first chunk left.
    gateway::openai_compat::StreamRenderState render_state;

    // The first read decides whether to commit.
    gateway::StreamEvent event = co_await next_event(reader);
    co_await stop_if_cancelled();
    FirstItem first;
    if (event) {
      if (*event) {
        auto chunk = gateway::openai_compat::chunk_to_wire(std::move(**event), provider, render_state);
        chunk.model = model_key;
        first = std::move(chunk);
      } else {
        first = StreamEnd{};
      }
    } else if (retried_on_first_read(event.error().kind())) {
      give_up(plan, "failover stream candidate failed before its first chunk, trying next", std::move(model_key),
              std::move(event).error());
      continue;
    } else {
      first = std::move(event).error();
    }
    // From here this candidate is committed, and no later candidate is tried by this call.
    serving("failover candidate serving (stream)", model_key);
    co_return OpenedStream{std::move(reader), std::move(first), std::move(model_key), std::move(render_state), provider};
  }
  co_return fail(exhausted(plan));
}

}  // namespace norvane
