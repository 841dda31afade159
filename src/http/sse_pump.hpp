#pragma once
// The stream pump that every protocol's stream reader feeds: the single reader of every upstream event stream.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "errors/error.hpp"
#include "http/sse_decoder.hpp"
#include "base/result.hpp"
#include "base/fork.hpp"
#include "http/runtime/http_client.hpp"

namespace norvane {

// One item a stream hands its reader: a text, the end of the stream, or the error that ended it.
using StreamItem = Result<std::optional<std::string>>;

// What a protocol's stream reader makes of one event: at most one item for the reader, and whether the
// protocol's own end has been read (an error item ends the stream too).
struct EventOutcome {
  std::optional<StreamItem> item;
  bool ends = false;
};

// Decodes the events of one stream. Called by the pump in the order the events arrived, one call at a time.
class SseEventHandler {
 public:
  virtual ~SseEventHandler() = default;
  virtual EventOutcome on_event(std::string_view data) = 0;
};

// The single reader of every upstream event stream. As body bytes arrive it splits them into events and has
// the handler decode each complete one into the queue, so a reader that finds an item ready takes it without
// waiting on anything. It maps the body's own outcomes to the error kinds of a stream: a failed transfer is
// Network, a body that ends before the protocol's end is StreamTruncated, a corrupt content coding, a line that
// is not UTF-8 or an event over kMaxEventBytes (decoded) is Decode, and a read that waits longer than the stall
// limit is StreamStalled. Above about 1 MiB of queued items the transfer pauses until the reader catches up.
// The protocol's end of a coded body (HttpBody::coded) is held back until every coding given a byte has reached
// its end (at once, when they have), so that a coding whose end fails its check (a gzip checksum) ends the stream
// with that failure; the body is read past the protocol's end for at most kMaxBytesAfterStreamEnd bytes and
// kMaxWaitAfterStreamEnd, and a transfer that fails there (closed, reset, timed out) ends the stream as cleanly as
// those bounds do.
class SsePump final : public runtime::BodySink, public std::enable_shared_from_this<SsePump> {
 public:
  // `provider` is the roster's interned name; `sentinel` is the data text that ends the stream, if the
  // protocol has one; with `stall_limit_secs`, a read that waits longer than that fails the stream.
  static std::shared_ptr<SsePump> start(runtime::HttpBody body, std::unique_ptr<SseEventHandler> handler,
                                        std::string_view provider, std::optional<std::string_view> sentinel,
                                        std::optional<std::uint64_t> stall_limit_secs);
  ~SsePump() override;

  // The next item; after the end or an error, the end for ever. One read at a time (callers order
  // themselves); a cancelled read loses nothing. In a process forked from the one that opened the stream,
  // every read fails at once with from_parent_error(): the transfer and the decoded items are the parent's.
  asio::awaitable<StreamItem> next();
  // The next item if one is ready now, without waiting; nothing when a read would have to wait.
  std::optional<StreamItem> try_next();

  // True in a process forked from the one that opened the stream.
  bool inherited() const noexcept { return made_.inherited(); }
  // The failure of every read there: Network, saying the stream belongs to the parent process.
  Error from_parent_error() const;

  // The transfer's side (runtime::BodySink).
  Flow on_bytes(std::string_view bytes) override;
  void on_end() override;
  void on_failure(const runtime::HttpError& error) override;

 private:
  struct Waiting;
  SsePump(runtime::HttpBody body, std::unique_ptr<SseEventHandler> handler, std::string_view provider,
          std::optional<std::string_view> sentinel, std::optional<std::uint64_t> stall_limit_secs);

  std::optional<StreamItem> take_locked(bool& resume);
  void decode_buffered(std::deque<StreamItem>& out, bool& ends);
  void publish(std::deque<StreamItem> produced, bool ends, bool awaits_body_end = false);
  // The protocol's end has been read in a coded body: what came before it goes to the reader, the end waits
  // for the codings' ends (or the bounds past it).
  void await_body_end(std::deque<StreamItem> produced);
  void arm_body_end_locked();
  // What a read that waited too long gets: StreamStalled, or the end once only the body's end is awaited.
  StreamItem stalled_item_locked() const;
  template <class Token>
  auto async_wait(Token&& token);
  void arm_stall_locked();

  const ForkStamp made_;

  // Touched only from the transfer's side, one call at a time.
  runtime::HttpBody body_;
  std::unique_ptr<SseEventHandler> handler_;
  SseDecoder sse_;
  std::string_view provider_;
  std::optional<std::uint64_t> stall_limit_secs_;
  bool decoding_done_ = false;
  std::size_t bytes_after_end_ = 0;  // decoded bytes read past the protocol's end

  // Shared by both sides.
  std::mutex mutex_;
  std::deque<StreamItem> items_;
  std::size_t queued_bytes_ = 0;
  bool finished_ = false;  // the last item has been queued
  bool held_ = false;      // the transfer waits for room
  bool awaiting_body_end_ = false;  // the protocol's end is read, its item held back for the body's end
  std::shared_ptr<Waiting> waiting_;
  // Held by pointer so that a forked child can let it go without its destructor, which would reach into the
  // parent's reactor.
  std::unique_ptr<asio::steady_timer> stall_timer_;
  std::unique_ptr<asio::steady_timer> body_end_timer_;  // bounds the wait for the body's end
};

}  // namespace norvane
