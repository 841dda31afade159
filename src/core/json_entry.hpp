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
#include <utility>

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

// Opens a stream; the state owns the upstream reader, and holds the client's secrets and the tokens it sent for
// as long as it lives, as any call does until its result is made (CallHolds).
asio::awaitable<JsonOutcome<std::shared_ptr<ChatStreamState>>> json_open_stream(std::shared_ptr<const Client> client,
                                                                               std::string request_json,
                                                                               runtime::AbandonFlag abandoned = {});

// One chunk read from a stream and not yet delivered. It keeps the stream's read permit until then, so no other
// read takes a chunk while this one is out: delivered (`deliver`), the permit passes to the next read; dropped
// undelivered (a cancelled awaitable read), its item goes back to the front of the stream first, so the next
// read gets it; made to give way (`give_way`), its item goes back to the front for the next read in line.
// Whatever happens, the stream's chunks reach their readers in stream order, each once.
class PendingChunk {
 public:
  PendingChunk() = default;
  PendingChunk(std::shared_ptr<ChatStreamState> state, runtime::AsyncMutex::Guard permit, StreamItem item);
  PendingChunk(PendingChunk&& other) noexcept
      : state_(std::move(other.state_)),
        permit_(std::move(other.permit_)),
        item_(std::move(other.item_)),
        hearing_(std::exchange(other.hearing_, false)) {}
  PendingChunk& operator=(PendingChunk&&) noexcept;
  ~PendingChunk();

  // The chunk's JSON text, or nothing at the end of the stream, or the failure's OpenAiError JSON text.
  JsonOutcome<std::optional<std::string>> deliver() &&;

  // For a chunk that waits for its reader to take it (an event loop): `read_came` runs, on the coming read's
  // thread, for each read that queues on the stream until the chunk is delivered, given back or given way. True
  // when reads are queued already.
  bool hear_reads(std::function<void()> read_came);
  // Puts the item back at the front of the stream for the next read in line, and reads again behind the reads
  // queued now: the read returned.
  asio::awaitable<PendingChunk> give_way() &&;

 private:
  void give_back() noexcept;
  void stop_hearing() noexcept;

  std::shared_ptr<ChatStreamState> state_;
  runtime::AsyncMutex::Guard permit_;
  std::optional<StreamItem> item_;
  bool hearing_ = false;
};

// Reads the next item of the stream, waiting for its turn and for upstream data. The turn is taken when this is
// called, not when the read first runs, so reads are served in the order of the calls; a read holding a chunk
// for its event loop hears of this one (PendingChunk::hear_reads).
asio::awaitable<PendingChunk> json_read_chunk(std::shared_ptr<ChatStreamState> state);
// The same without waiting: the outcome when a chunk (or the end, or the failure) is ready and no other read
// of the stream is under way; nothing when a read would have to wait.
std::optional<JsonOutcome<std::optional<std::string>>> json_try_next_chunk(ChatStreamState& state);

}  // namespace norvane
