#include "core/json_entry.hpp"

#include <utility>


#include "core/chat_stream_state.hpp"
#include "core/client.hpp"
#include "core/failover.hpp"
#include "core/planning.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "http/runtime/cancelled.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {

namespace oa = protocol::openai_compat;

Result<oa::CreateChatCompletionRequest> parse_chat_request(std::string_view text) {
  auto request = oa::CreateChatCompletionRequest::parse(text);
  if (!request) return fail(Error::invalid_input(request.error().display()));
  return std::move(*request);
}

namespace {

asio::awaitable<Result<std::string>> whole_reply(CallHolds& call, std::string request_json,
                                                 runtime::AbandonFlag abandoned) {
  auto request = parse_chat_request(request_json);
  if (!request) co_return fail(std::move(request).error());
  if (request->stream.value_or(false))
    co_return fail(Error::invalid_input("stream: true asks for chunks; call chat_completions_stream"));
  auto candidates = candidate_models(*request);
  if (!candidates) co_return fail(std::move(candidates).error());
  auto plan = plan_candidates(*call.client, std::move(*candidates), kWholeReplySurfaces);
  if (!plan) co_return fail(std::move(plan).error());
  plan->abandoned = std::move(abandoned);
  auto reply = co_await failover_reply(call, *request, *plan);
  if (!reply) co_return fail(std::move(reply).error());
  co_return oa::CreateChatCompletionResponse::write_json(*reply);
}

asio::awaitable<Result<OpenedStream>> open_stream(CallHolds& call, std::string request_json,
                                                  runtime::AbandonFlag abandoned) {
  auto request = parse_chat_request(request_json);
  if (!request) co_return fail(std::move(request).error());
  auto candidates = candidate_models(*request);
  if (!candidates) co_return fail(std::move(candidates).error());
  auto plan = plan_candidates(*call.client, std::move(*candidates), kStreamSurfaces);
  if (!plan) co_return fail(std::move(plan).error());
  plan->abandoned = std::move(abandoned);
  co_return co_await failover_stream(call, *request, *plan, call.client->config.stream_read_timeout_secs);
}

template <class T>
JsonOutcome<T> to_outcome(Result<T> result) {
  if (result) return std::move(*result);
  return fail(openai_error_json(result.error()));
}

}  // namespace

asio::awaitable<JsonOutcome<std::string>> json_chat_completions(std::shared_ptr<const Client> client,
                                                               std::string request_json,
                                                               runtime::AbandonFlag abandoned) {
  // Held until the result's text is made: the caller may have dropped its client meanwhile.
  CallHolds call{std::move(client), {}};
  co_return to_outcome(co_await whole_reply(call, std::move(request_json), std::move(abandoned)));
}

asio::awaitable<JsonOutcome<std::shared_ptr<ChatStreamState>>> json_open_stream(std::shared_ptr<const Client> client,
                                                                               std::string request_json,
                                                                               runtime::AbandonFlag abandoned) {
  CallHolds call{std::move(client), {}};  // as json_chat_completions; an open stream keeps a copy
  auto opened = co_await open_stream(call, std::move(request_json), std::move(abandoned));
  if (!opened) co_return fail(openai_error_json(opened.error()));
  co_return std::make_shared<ChatStreamState>(std::move(*opened));
}

PendingChunk::PendingChunk(std::shared_ptr<ChatStreamState> state, runtime::AsyncMutex::Guard permit, StreamItem item)
    : state_(std::move(state)), permit_(std::move(permit)), item_(std::move(item)) {}

PendingChunk& PendingChunk::operator=(PendingChunk&& other) noexcept {
  if (this != &other) {
    give_back();
    state_ = std::move(other.state_);
    permit_ = std::move(other.permit_);
    item_ = std::move(other.item_);
    hearing_ = std::exchange(other.hearing_, false);
  }
  return *this;
}

PendingChunk::~PendingChunk() { give_back(); }

void PendingChunk::give_back() noexcept {
  // Under the permit still held, so the item goes back ahead of every later read; the permit then passes on.
  stop_hearing();
  if (item_ && state_) state_->unread(std::move(*item_));
  item_.reset();
  permit_.unlock();
}

bool PendingChunk::hear_reads(std::function<void()> read_came) {
  if (!state_) return false;
  hearing_ = true;
  return state_->hear_reads(std::move(read_came));
}

void PendingChunk::stop_hearing() noexcept {
  // Only while this chunk hears: once it has let the permit go, the stream's next holder may.
  if (std::exchange(hearing_, false) && state_) state_->stop_hearing();
}

JsonOutcome<std::optional<std::string>> PendingChunk::deliver() && {
  auto item = std::exchange(item_, std::nullopt);
  stop_hearing();
  permit_.unlock();
  if (!item) return std::optional<std::string>();
  return to_outcome(std::move(*item));
}

namespace {

// The permit is held across every wait of one chunk's read, so reads on one stream are served in call order.
asio::awaitable<PendingChunk> read_in_turn(std::shared_ptr<ChatStreamState> state, runtime::AsyncMutex::Place place) {
  auto permit = co_await std::move(place).wait();
  runtime::stop_if_cancelled(co_await asio::this_coro::cancellation_state);  // the permit passes straight on
  StreamItem item = co_await state->read();
  co_return PendingChunk(std::move(state), std::move(permit), std::move(item));
}

}  // namespace

asio::awaitable<PendingChunk> PendingChunk::give_way() && {
  // Queued again before the permit passes on, and so behind every read queued now (should none be, the permit
  // comes back to this read with its item); the one that holds next sees it queued.
  auto place = state_->mutex.queue_up();
  give_back();
  return read_in_turn(std::move(state_), std::move(place));
}

asio::awaitable<PendingChunk> json_read_chunk(std::shared_ptr<ChatStreamState> state) {
  // The turn is taken here, on the caller's thread: the coroutine may first run on either worker.
  auto place = state->mutex.queue_up();
  state->read_came();
  return read_in_turn(std::move(state), std::move(place));
}

std::optional<JsonOutcome<std::optional<std::string>>> json_try_next_chunk(ChatStreamState& state) {
  auto item = state.try_read();
  if (!item) return std::nullopt;
  return to_outcome(std::move(*item));
}

}  // namespace norvane
