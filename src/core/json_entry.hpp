#pragma once
// The JSON-text facade of the library: request text in; reply text, an open stream, chunk texts, or the
// OpenAiError JSON text of a failure out. These are what the Python binding drives on the shared runtime.
// Each is an asio coroutine that honours per-operation cancellation (cancelling drops the upstream exchange).
// Callers run each on an executor that never runs two of its handlers at once (a strand, or the calling
// thread's own): a failover loop and its deadline timer share it.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "errors/error.hpp"
#include "http/sse_pump.hpp"
#include "protocol/openai_compat/chat_completions/request.hpp"
#include "http/runtime/async_mutex.hpp"
#include "http/runtime/http_client.hpp"
#include "base/result.hpp"

namespace norvane {

struct Client;
class ChatStreamState;

// Success text, or the OpenAiError JSON text of the failure.
template <class T>
using JsonOutcome = Expected<T, std::string>;

// Reads a caller's request text: one JSON object, whitespace around it; a failure is InvalidInput with the
// reader's message and position.
Result<protocol::openai_compat::CreateChatCompletionRequest> parse_chat_request(std::string_view text);

// One whole reply: the reply as chat-completions JSON text. `abandoned`, set from any thread once the caller
// has given the call up, keeps the request from connecting or sending any further (cancelling the operation
// ends it as well, but only once that reaches the operation's executor).
asio::awaitable<JsonOutcome<std::string>> json_chat_completions(std::shared_ptr<const Client> client,
                                                               std::string request_json,
                                                               runtime::AbandonFlag abandoned = {});

// Opens a stream; the state owns the upstream reader and needs nothing of the client afterwards.
asio::awaitable<JsonOutcome<std::shared_ptr<ChatStreamState>>> json_open_stream(std::shared_ptr<const Client> client,
                                                                               std::string request_json,
                                                                               runtime::AbandonFlag abandoned = {});

// One chunk read from a stream and not yet handed over. It keeps the stream's read permit until then: handed
// over (`deliver`, or `hand_over` ahead of it), the permit passes to the next read; dropped undelivered (a
// cancelled awaitable read whose chunk was already taken), its item goes back to the front of the stream
// first, so the next read gets it and no read overtakes it.
class PendingChunk {
 public:
  PendingChunk() = default;
  PendingChunk(std::shared_ptr<ChatStreamState> state, runtime::AsyncMutex::Guard permit, StreamItem item);
  PendingChunk(PendingChunk&&) noexcept = default;
  PendingChunk& operator=(PendingChunk&&) noexcept;
  ~PendingChunk();

  // The chunk's JSON text, or nothing at the end of the stream, or the failure's OpenAiError JSON text.
  JsonOutcome<std::optional<std::string>> deliver() &&;

  // Makes the chunk its reader's for good before it is delivered: the permit passes on now, and a drop no
  // longer gives the chunk back.
  void hand_over() noexcept;
  // For a chunk waiting on someone else to be delivered (an event loop): registers `hand_it_over`, run once on
  // another thread when a blocking read of the stream queues up meanwhile, which must then call hand_over()
  // rather than wait. False when such a read is already waiting: hand it over now.
  bool on_blocking_reader(std::function<void()> hand_it_over) {
    return permit_.on_urgent_waiter(std::move(hand_it_over));
  }

 private:
  void give_back() noexcept;

  std::shared_ptr<ChatStreamState> state_;
  runtime::AsyncMutex::Guard permit_;
  std::optional<StreamItem> item_;
  bool handed_over_ = false;
};

// Reads the next item of the stream, waiting for its turn and for upstream data. The turn is taken when this is
// called, not when the read first runs, so reads are served in the order of the calls. A blocking read passes
// `Urgency::Urgent`: a chunk that an earlier awaitable read holds while it waits for its event loop is then
// handed over to that read at once, so this thread never waits on that loop.
asio::awaitable<PendingChunk> json_read_chunk(
    std::shared_ptr<ChatStreamState> state, runtime::AsyncMutex::Urgency urgency = runtime::AsyncMutex::Urgency::Patient);
// The same without waiting: the outcome when a chunk (or the end, or the failure) is ready and no other read
// of the stream is under way; nothing when a read would have to wait.
std::optional<JsonOutcome<std::optional<std::string>>> json_try_next_chunk(ChatStreamState& state);

}  // namespace norvane
