#pragma once
// The HTTP client: libcurl's multi interface driven by the runtime. One HttpClient holds one curl multi handle
// (its connection pool and DNS cache); its sockets are watched by asio, those of a blocking call's transfers by
// the caller context lent to that call, and its timer is an asio timer; it is driven by whichever thread
// has work for it, one thread at a time. send() completes when the final response
// head has arrived; the body stays open as an HttpBody that reads with backpressure. Responses and bodies hold
// what they need of the client, so they may outlive it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "base/limits.hpp"
#include "base/result.hpp"
#include "http/runtime/completion.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::runtime {

// A failure of the HTTP client, with the client's own description (curl's error text, never with a URL's
// user-info).
struct HttpError {
  std::string message;
  // The body arrived but cannot be read as it came: its content coding is corrupt, or it grew past the read's
  // limit. Every other failure is one of the exchange.
  bool decode = false;
  // A decode failure that is only a cut: the body stopped before a coding's end, and nothing that arrived was
  // wrong. A stream whose protocol has already ended reads this as its end.
  bool cut = false;
};

// Sent as the User-Agent of every request that carries none of its own.
#ifndef NORVANE_VERSION
#error "NORVANE_VERSION must be defined by the build"
#endif
inline constexpr std::string_view kUserAgent = "norvane/" NORVANE_VERSION;

struct HttpHeader {
  std::string name;
  std::string value;
  // Credentials: dropped when a redirect leaves the origin, never written to logs.
  bool sensitive = false;
};

// Set, from any thread, once the caller has given a request up. Cancelling the operation ends the exchange too,
// but that reaches it only on its own executor; the flag takes effect at once: a transfer that has no
// connection yet opens none, and one that has sends nothing.
using AbandonFlag = std::shared_ptr<const std::atomic<bool>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  AbandonFlag abandoned;  // may be null: never abandoned

  // Sets `name`, replacing every earlier value of it (names compare without case).
  void set_header(std::string_view name, std::string value, bool sensitive = false);
  // Why the request cannot be sent, or nothing: the URL must be absolute http(s) with a host, header names
  // HTTP tokens, header values free of control bytes other than tab.
  std::optional<HttpError> check() const;
};

// The rules by which a redirect (`status`, to `target`) is followed: only to http or https, never from https
// down to http; credential headers (the sensitive ones, authorization, cookie) are dropped when the origin
// changes; 303, and 301 or 302 after a POST, continue as a GET without body. Rewrites `request` for the next
// hop, or says why the redirect is refused.
std::optional<HttpError> apply_redirect(HttpRequest& request, std::uint16_t status, const std::string& target);

// Received header fields in arrival order, names in lower case, values without surrounding whitespace.
class HttpHeaders {
 public:
  void add(std::string name, std::string value) {
    if (fields_.empty()) fields_.reserve(16);  // a reply's head rarely has more; growing copies every field
    fields_.emplace_back(std::move(name), std::move(value));
  }
  // The first value of `name` (any case), or nullptr.
  const std::string* first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const noexcept { return fields_; }
  void clear() noexcept { fields_.clear(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// What a whole read of a body got: the body, or the failure that ended the read and what of the body came before
// it (decoded; nothing of a body that passed the read's limit).
struct WholeBody {
  std::string bytes;
  std::optional<HttpError> failure;
};

// One read of a body.
struct BodyRead {
  enum class Kind { Bytes, End, Failed, Stalled };
  Kind kind = Kind::End;
  std::string bytes;  // Bytes
  HttpError error;    // Failed
};

namespace detail {
struct Exchange;
}

// Receives a body's bytes as they arrive: the push form of reading, for readers that decode ahead of their
// callers. Called in steps of the transfer's client, one call at a time, on whichever thread moves the
// transfer; a sink must not block.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Taken: the bytes are the sink's. Held: the sink takes nothing now; the transfer pauses and offers the same
  // bytes again after HttpBody::resume(). Stop: the sink wants nothing more; the transfer ends and its
  // connection is closed. Complete: taken, and they hold the end of what the sink reads, so the body is read on
  // only for its codings' ends: on_end() comes as soon as every coding given a byte has reached its end with
  // nothing left to decode, though the transfer may go on (a server holding its connection); bytes decoded
  // before that are offered as ever.
  enum class Flow { Taken, Held, Stop, Complete };
  virtual Flow on_bytes(std::string_view bytes) = 0;
  // After the last bytes, exactly one of these, once: the body ended cleanly (or, after Complete, its codings
  // did), or the transfer failed.
  virtual void on_end() = 0;
  virtual void on_failure(const HttpError& error) = 0;
};

// The open body of a response. Bytes are queued in the exchange, never in the reader's frame, so an
// abandoned read loses nothing. Above about 1 MiB queued the transfer pauses until the reader catches up.
// Destroying an unfinished body ends its transfer and closes its connection.
class HttpBody {
 public:
  HttpBody() = default;
  explicit HttpBody(std::shared_ptr<detail::Exchange> exchange) : exchange_(std::move(exchange)) {}
  HttpBody(HttpBody&&) noexcept = default;
  HttpBody& operator=(HttpBody&& other) noexcept;
  ~HttpBody();

  // The next bytes (everything queued so far), the end, or the failure that ended the transfer. With a stall
  // limit, a read that finds nothing queued waits at most that long and then yields Stalled (the transfer
  // goes on); queued bytes always win over an elapsed limit, and a limit of zero stalls at once. Cancelling
  // a read completes it with runtime::cancelled() and leaves the body as it was.
  template <class Token>
  auto async_next_chunk(std::optional<std::chrono::steady_clock::duration> stall_limit, Token&& token);
  asio::awaitable<BodyRead> next_chunk(std::optional<std::chrono::steady_clock::duration> stall_limit = {});

  // The rest of the body in one piece (no backpressure), or the transfer's failure with what came before it. A
  // body that grows past `max_bytes` fails the read and ends the transfer.
  template <class Token>
  auto async_read_whole(std::size_t max_bytes, Token&& token);
  asio::awaitable<WholeBody> read_whole(std::size_t max_bytes = kUnlimited);
  // The same, without what came before a failure.
  asio::awaitable<Expected<std::string, HttpError>> read_all(std::size_t max_bytes = kUnlimited);

  // From now on every byte goes to `sink` as it arrives (those already queued first). The body holds the
  // sink weakly: a sink that is gone takes nothing. Not to be mixed with the reads above.
  void pump_into(std::weak_ptr<BodySink> sink);
  // The sink that answered Held has room again.
  void resume();
  // The body has a content or transfer coding: its end is checked once its last byte is read, so a reader that
  // has what it wants before then still learns whether the body was whole.
  bool coded() const noexcept;

  static constexpr std::size_t kUnlimited = static_cast<std::size_t>(-1);

 private:
  using ChunkCompletion = Completion<std::error_code, BodyRead>;
  using AllCompletion = Completion<std::error_code, WholeBody>;
  // A read from anywhere but the context that watches the transfer's sockets hands them to the shared runtime.
  static void start_next_chunk(const std::shared_ptr<detail::Exchange>& exchange,
                               std::optional<std::chrono::steady_clock::duration> stall_limit,
                               ChunkCompletion done, asio::cancellation_slot slot, asio::io_context* reader);
  static void start_read_all(const std::shared_ptr<detail::Exchange>& exchange, std::size_t max_bytes,
                             AllCompletion done, asio::cancellation_slot slot, asio::io_context* reader);
  void release() noexcept;

  std::shared_ptr<detail::Exchange> exchange_;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;
  HttpBody body;
};

// Built by name, every member named: no member has a default, so a construction that leaves one out is refused
// (-Wmissing-field-initializers under NORVANE_WERROR) and a new member cannot be dropped where a client is made.
struct HttpClientOptions {
  // Bounds each exchange from send to the body's end, redirects included. Zero expires at once.
  std::chrono::milliseconds total_timeout;
  // False for peers that must be reached directly whatever the environment says (the instance metadata
  // server answers only on the local link).
  bool use_environment_proxies;
};

namespace detail {
struct MultiSlot;
}

// In a process forked from the one that made it, a client's first use makes it a new multi handle with an
// empty pool: the inherited one, and the connections in it, are the parent's and are never used or cleaned up.
class HttpClient {
 public:
  // Reads the proxy and trust store environment variables (once, here; a proxy URL curl could not use, or a
  // certificate file or directory that cannot be read, fails) and creates the multi handle.
  static Expected<HttpClient, HttpError> create(const HttpClientOptions& options);

  // Completes with the response once its final head has arrived (any status), or with the failure that
  // prevented that. Cancelling it ends the transfer at once (runtime::cancelled()).
  template <class Token>
  auto async_send(HttpRequest request, Token&& token) const;
  asio::awaitable<Expected<HttpResponse, HttpError>> send(HttpRequest request) const;

 private:
  using SendCompletion = Completion<std::error_code, Expected<HttpResponse, HttpError>>;
  explicit HttpClient(std::shared_ptr<detail::MultiSlot> multi) : multi_(std::move(multi)) {}
  // `home`: the caller context of the blocking call running on this thread, whose reactor is to watch the transfer's sockets.
  static void start_send(detail::MultiSlot& multi, HttpRequest request, SendCompletion done,
                         asio::cancellation_slot slot, asio::io_context* home);

  std::shared_ptr<detail::MultiSlot> multi_;
};

// -- template bodies: type-erase the handler and hand over to the non-template core.

template <class Token>
auto HttpBody::async_next_chunk(std::optional<std::chrono::steady_clock::duration> stall_limit, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, BodyRead)>(
      [exchange = exchange_, stall_limit](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        start_next_chunk(exchange, stall_limit, ChunkCompletion(std::move(handler), executor()), slot,
                         running_caller_context());
      },
      token);
}

template <class Token>
auto HttpBody::async_read_whole(std::size_t max_bytes, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code, WholeBody)>(
      [exchange = exchange_, max_bytes](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        start_read_all(exchange, max_bytes, AllCompletion(std::move(handler), executor()), slot,
                       running_caller_context());
      },
      token);
}

template <class Token>
auto HttpClient::async_send(HttpRequest request, Token&& token) const {
  return asio::async_initiate<Token, void(std::error_code, Expected<HttpResponse, HttpError>)>(
      [multi = multi_](auto handler, HttpRequest request) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        start_send(*multi, std::move(request), SendCompletion(std::move(handler), executor()), slot,
                   running_caller_context());
      },
      token, std::move(request));
}

inline asio::awaitable<BodyRead> HttpBody::next_chunk(std::optional<std::chrono::steady_clock::duration> stall_limit) {
  return async_next_chunk(stall_limit, asio::use_awaitable);
}
inline asio::awaitable<WholeBody> HttpBody::read_whole(std::size_t max_bytes) {
  return async_read_whole(max_bytes, asio::use_awaitable);
}
inline asio::awaitable<Expected<std::string, HttpError>> HttpBody::read_all(std::size_t max_bytes) {
  WholeBody whole = co_await read_whole(max_bytes);
  if (whole.failure) co_return fail(std::move(*whole.failure));
  co_return std::move(whole.bytes);
}
inline asio::awaitable<Expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) const {
  return async_send(std::move(request), asio::use_awaitable);
}

}  // namespace norvane::runtime
