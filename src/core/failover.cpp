#include "core/failover.hpp"

#include <array>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "gateway/adapter.hpp"
#include "gateway/openai_compat/api/chat_completions/chunk.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"
#include "http/reply.hpp"
#include "base/log.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "http/runtime/cancelled.hpp"

namespace norvane {

namespace oa = protocol::openai_compat;
using gateway::Protocol;

namespace {

constexpr std::string_view kTarget = "norvane::client";

// Kinds as a bit mask over their numbers, so the sets read as the tables they are.
constexpr std::uint32_t bit(ErrorKind k) { return std::uint32_t{1} << static_cast<unsigned>(k); }
constexpr std::uint32_t kOpeningSet = bit(ErrorKind::Network) | bit(ErrorKind::RateLimited) |
                                      bit(ErrorKind::InsufficientQuota) | bit(ErrorKind::Overloaded) |
                                      bit(ErrorKind::UpstreamServerError) | bit(ErrorKind::UpstreamAuthentication) |
                                      bit(ErrorKind::UpstreamPermission) | bit(ErrorKind::UpstreamModelNotFound);
constexpr std::uint32_t kFirstReadSet = kOpeningSet | bit(ErrorKind::StreamTruncated) | bit(ErrorKind::StreamStalled);

// A loop dropped at a waiting point (its deadline, or the caller cancelling) ends at its next check: the failure
// that the interrupted operation reports is an artefact of the cancellation, so it is neither recorded nor logged.
using runtime::stop_if_cancelled;

std::string_view base_url_for(const Client& client, const Candidate& candidate) {
  const ProviderConfig* declared = client.declared(candidate.provider_spec->name);
  if (declared && declared->base_url) return *declared->base_url;
  return candidate.provider_spec->base_url;
}

Error stream_flag_refusal(Road road, Protocol protocol) {
  if (road == Road::Stream) return Error::invalid_input("a streamed request must carry stream: true");
  return Error::invalid_input("stream: true asks for " + std::string(protocol::descriptor(protocol).stream_items) +
                              "; a whole reply cannot carry them");
}

gateway::UpstreamTarget target_of(const Client& client, const FailoverPlan& plan, const Candidate& candidate,
                                  const runtime::RequestCredential* credential) {
  return gateway::UpstreamTarget{&client.http,
                                 base_url_for(client, candidate),
                                 credential,
                                 candidate.provider_spec->name,
                                 candidate.model_spec->upstream_model,
                                 candidate.model_spec->capabilities.max_output_tokens,
                                 plan.abandoned};
}

// One candidate's turn in a failover loop.
struct Turn {
  std::string model_key;
  const Candidate& candidate;
  gateway::UpstreamTarget target;
};

// One request on its way over the candidates: the caller's request, rendered at most once per protocol, and
// the credentials its attempts send, each holding the tokens it sends in the call's holds.
struct Attempts {
  CallHolds& call;
  const oa::CreateChatCompletionRequest& request;
  std::array<gateway::RenderMemo, protocol::kProtocolCount> memos{};  // by protocol
  std::array<std::optional<CallCredential>, kMaxCandidates> credentials{};  // by candidate, for those that send one

  gateway::RenderMemo& memo(Protocol protocol) { return memos[static_cast<std::size_t>(protocol)]; }
};

// The plan's next candidate, if any is left.
std::optional<Turn> next_turn(Attempts& attempts, FailoverPlan& plan) {
  if (plan.cursor >= plan.names.size()) return std::nullopt;
  const std::size_t index = plan.cursor++;
  const Candidate& candidate = plan.candidates[index];
  const runtime::RequestCredential* credential = nullptr;
  if (candidate.credential)
    credential = &attempts.credentials.at(index).emplace(*candidate.credential, attempts.call.sent);
  return Turn{plan.names[index], candidate, target_of(*attempts.call.client, plan, candidate, credential)};
}

// One candidate's request: rendered for its protocol and sent. The response comes back with its body unread.
asio::awaitable<Result<runtime::HttpResponse>> send_to_candidate(Attempts& attempts, const Candidate& candidate,
                                                               const gateway::UpstreamTarget& target, Road road) {
  const gateway::ProtocolAdapter& adapter = gateway::adapter_for(candidate.protocol);
  auto body = adapter.render(attempts.request, target, attempts.memo(candidate.protocol));
  if (!body) co_return fail(std::move(body).error());
  if (body->stream != (road == Road::Stream)) co_return fail(stream_flag_refusal(road, candidate.protocol));
  // A call cancelled before its request left sends nothing.
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  co_return co_await gateway::send(candidate.protocol, target, std::move(body->text));
}

bool succeeded(std::uint16_t status) { return status >= 200 && status <= 299; }

// A reply with a failing status, read whole and classified in its protocol: its status decides, whatever became
// of its body.
asio::awaitable<Error> upstream_error(const Candidate& candidate, const gateway::UpstreamTarget& target,
                                      runtime::HttpResponse response) {
  auto reply = co_await read_error_reply(target.provider, std::move(response));
  if (!reply) co_return std::move(reply).error();
  co_return gateway::adapter_for(candidate.protocol).read_error(target, std::move(*reply));
}

// One candidate's whole reply, as the caller's chat-completions reply.
asio::awaitable<Result<oa::CreateChatCompletionResponse>> whole_reply_from(Attempts& attempts,
                                                                          const Candidate& candidate,
                                                                          const gateway::UpstreamTarget& target) {
  auto sent = co_await send_to_candidate(attempts, candidate, target, Road::WholeReply);
  if (!sent) co_return fail(std::move(sent).error());
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);  // no body read for a dropped loop
  if (!succeeded(sent->status)) co_return fail(co_await upstream_error(candidate, target, std::move(*sent)));
  auto reply = co_await http_execute(target.provider, std::move(*sent));
  if (!reply) co_return fail(std::move(reply).error());
  auto neutral = gateway::adapter_for(candidate.protocol).read_reply(target.provider, reply->body);
  if (!neutral) co_return fail(std::move(neutral).error());
  co_return gateway::openai_compat::response_to_wire(std::move(*neutral), target.provider);
}

// Opening one candidate's stream: everything up to and including the status check.
asio::awaitable<Result<runtime::HttpResponse>> open_stream_at(Attempts& attempts, const Candidate& candidate,
                                                              const gateway::UpstreamTarget& target) {
  auto sent = co_await send_to_candidate(attempts, candidate, target, Road::Stream);
  if (!sent) co_return fail(std::move(sent).error());
  stop_if_cancelled(co_await asio::this_coro::cancellation_state);
  if (succeeded(sent->status)) co_return sent;
  co_return fail(co_await upstream_error(candidate, target, std::move(*sent)));
}

// When every candidate has failed: a lone `model` with its one attempt gets that attempt's error as is.
Error exhausted(FailoverPlan& plan) {
  if (!plan.from_models && plan.attempts.size() == 1) {
    Error only = std::move(*plan.attempts.front().error);
    plan.attempts.clear();
    return only;
  }
  return Error(Error::CandidatesExhausted{std::move(plan.names), std::move(plan.attempts)});
}

// An attempt that failed at or after the deadline was cut by it, even when its own timeout (which equals the
// deadline's span) reached the loop first: the loop ends as the deadline ends it, and the attempt is not counted.
bool cut_by_deadline(const FailoverPlan& plan) {
  return plan.names.size() >= 2 && runtime::Clock::now() >= plan.deadline;
}

Error deadline_exceeded(FailoverPlan& plan) { return Error(Error::DeadlineExceeded{std::move(plan.attempts)}); }

// Runs the loop against the plan's deadline when there are two or more candidates. When the deadline wins,
// the loop has been dropped at its waiting point and the attempts it completed before are reported.
template <class T>
asio::awaitable<Result<T>> under_deadline(asio::awaitable<Result<T>> loop, FailoverPlan& plan) {
  using namespace asio::experimental::awaitable_operators;
  if (plan.names.size() < 2) co_return co_await std::move(loop);
  // On the loop's own executor: a blocking call's thread then sets and cancels it without waking a worker.
  // Where that executor has no reactor and none can be made (no descriptor to be had), no transfer can be
  // watched either: every attempt fails at once with why, and the loop runs without the timer.
  std::optional<asio::steady_timer> made;
  try {
    made.emplace(co_await asio::this_coro::executor);
  } catch (const std::system_error&) {
  }
  if (!made) co_return co_await std::move(loop);
  asio::steady_timer& timer = *made;
  timer.expires_at(plan.deadline);
  // The timer's own error (it is cancelled when the loop wins) stays a value: asio's error categories may be gone
  // while the process exits, and making an exception of it would ask one for its text.
  auto winner = co_await (std::move(loop) || timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  if (winner.index() == 0) co_return std::move(std::get<0>(winner));
  co_return fail(deadline_exceeded(plan));
}

void give_up(FailoverPlan& plan, std::string_view message, std::string model_key, Error error) {
  log::warn(kTarget, message, std::pair{"candidate", std::string_view(model_key)}, std::pair{"error", error.fmt()});
  record_attempt(plan, std::move(model_key), std::move(error));
}

void serving(std::string_view message, std::string_view model_key) {
  log::info(kTarget, message, std::pair{"candidate", model_key});
}

// The caller's side of a committed stream: each upstream event decoded by its protocol's adapter and written
// as the caller's chunk, numbered and named for this stream.
class CallerChunks final : public SseEventHandler {
 public:
  CallerChunks(std::unique_ptr<gateway::EventDecoder> decoder, std::string_view provider, std::string model_key)
      : decoder_(std::move(decoder)), provider_(provider), model_key_(std::move(model_key)) {}

  EventOutcome on_event(std::string_view data) override {
    gateway::CallerEvent caller = decoder_->decode_for_caller(data, model_key_, render_state_);
    gateway::DecodedEvent& decoded = caller.decoded;
    EventOutcome out{std::nullopt, decoded.ends};
    if (caller.text) {
      out.item = StreamItem(std::optional<std::string>(std::move(*caller.text)));
      return out;
    }
    if (!decoded.event) return out;
    if (!*decoded.event) {
      out.item = StreamItem(fail(std::move(*decoded.event).error()));
    } else if (!**decoded.event) {
      out.item = StreamItem(std::optional<std::string>());
    } else {
      auto chunk = gateway::openai_compat::chunk_to_wire(std::move(***decoded.event), provider_, render_state_);
      chunk.model = model_key_;
      out.item = StreamItem(std::optional<std::string>(oa::CreateChatCompletionStreamResponse::write_json(chunk)));
    }
    return out;
  }

 private:
  std::unique_ptr<gateway::EventDecoder> decoder_;
  std::string_view provider_;
  std::string model_key_;
  gateway::openai_compat::StreamRenderState render_state_;
};

}  // namespace

bool retried_when_opening(ErrorKind kind) noexcept { return (kOpeningSet & bit(kind)) != 0; }
bool retried_on_first_read(ErrorKind kind) noexcept { return (kFirstReadSet & bit(kind)) != 0; }

namespace {

asio::awaitable<Result<oa::CreateChatCompletionResponse>> reply_loop(CallHolds& call,
                                                                    const oa::CreateChatCompletionRequest& request,
                                                                    FailoverPlan& plan) {
  co_await asio::this_coro::throw_if_cancelled(false);  // a chain of its own under a deadline (runtime/cancelled.hpp)
  Attempts attempts{call, request};
  while (auto turn = next_turn(attempts, plan)) {
    auto& [model_key, candidate, target] = *turn;

    auto outcome = co_await whole_reply_from(attempts, candidate, target);
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);

    if (outcome) {
      outcome->model = model_key;
      serving("failover candidate serving", model_key);
      co_return outcome;
    }
    if (!retried_when_opening(outcome.error().kind())) co_return outcome;
    if (cut_by_deadline(plan)) co_return fail(deadline_exceeded(plan));
    give_up(plan, "failover candidate failed, trying next", std::move(model_key), std::move(outcome).error());
  }
  co_return fail(exhausted(plan));
}

asio::awaitable<Result<OpenedStream>> stream_loop(CallHolds& call,
                                                  const oa::CreateChatCompletionRequest& request, FailoverPlan& plan,
                                                  std::optional<std::uint64_t> stall_limit_secs) {
  co_await asio::this_coro::throw_if_cancelled(false);  // as reply_loop
  Attempts attempts{call, request};
  // The caller's stream_options.include_usage, which an Anthropic stream honours itself.
  const auto* options = request.stream_options.get();
  const bool include_usage = options && options->include_usage.value_or(false);
  while (auto turn = next_turn(attempts, plan)) {
    auto& [model_key, candidate, target] = *turn;

    auto opened = co_await open_stream_at(attempts, candidate, target);
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (!opened) {
      if (!retried_when_opening(opened.error().kind())) co_return fail(std::move(opened).error());
      if (cut_by_deadline(plan)) co_return fail(deadline_exceeded(plan));
      give_up(plan, "failover stream candidate failed, trying next", std::move(model_key), std::move(opened).error());
      continue;
    }

    const gateway::ProtocolAdapter& adapter = gateway::adapter_for(candidate.protocol);
    auto pump = SsePump::start(
        std::move(opened->body),
        std::make_unique<CallerChunks>(adapter.event_decoder(target, include_usage), target.provider, model_key),
        target.provider, adapter.end_sentinel(), stall_limit_secs);

    // The first read decides whether to commit.
    StreamItem first = co_await pump->next();
    stop_if_cancelled(co_await asio::this_coro::cancellation_state);
    if (!first && retried_on_first_read(first.error().kind())) {
      if (cut_by_deadline(plan)) co_return fail(deadline_exceeded(plan));
      give_up(plan, "failover stream candidate failed before its first chunk, trying next", std::move(model_key),
              std::move(first).error());
      continue;
    }
    serving("failover candidate serving (stream)", model_key);
    co_return OpenedStream{std::move(pump), std::move(first), call};
  }
  co_return fail(exhausted(plan));
}

}  // namespace

asio::awaitable<Result<oa::CreateChatCompletionResponse>> failover_reply(CallHolds& call,
                                                                        const oa::CreateChatCompletionRequest& request,
                                                                        FailoverPlan& plan) {
  return under_deadline(reply_loop(call, request, plan), plan);
}

asio::awaitable<Result<OpenedStream>> failover_stream(CallHolds& call,
                                                      const oa::CreateChatCompletionRequest& request,
                                                      FailoverPlan& plan,
                                                      std::optional<std::uint64_t> stall_limit_secs) {
  return under_deadline(stream_loop(call, request, plan, stall_limit_secs), plan);
}

}  // namespace norvane
