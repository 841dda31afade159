#pragma once
// The protocol-neutral parts of the HTTP layer: reading one received reply whole (`http_execute`) and
// splitting a server-sent-events body into events (`SseDecoder`).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "error.hpp"
#include "result.hpp"
#include "runtime/http_client.hpp"

namespace norvane {

// One upstream reply, read whole.
struct HttpReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;  // whole seconds from `retry-after`
  std::optional<std::string> request_id;          // `x-request-id`, else `request-id`
  std::string body;                               // UTF-8, each invalid sequence replaced by U+FFFD
};

// Reads the status, the retry-after and request-id headers and the whole body of a received response. Its
// only failure is Network for `provider`, when the body cannot be read.
asio::awaitable<Result<HttpReply>> http_execute(std::string_view provider, runtime::HttpResponse response);

// The header rules of http_execute, on their own.
std::optional<std::uint64_t> retry_after_secs(const runtime::HttpHeaders& headers);
std::optional<std::string> request_id(const runtime::HttpHeaders& headers);

// Where UTF-8 validation failed: valid text ends at `valid_up_to`; `error_len` is the length of the bad
// sequence, absent when the input ended inside a sequence that was valid so far.
struct Utf8Error {
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}"
  std::string message() const;
};
std::optional<Utf8Error> utf8_error(std::string_view bytes) noexcept;
// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD; valid text is copied as is.
std::string utf8_lossy(std::string_view bytes);

// Splits a server-sent-events body into events, each being the text of its data lines.
struct SseDecoder {
  explicit SseDecoder(std::optional<std::string_view> end_sentinel = std::nullopt) : sentinel(end_sentinel) {}

  // The owning reader appends each body chunk here.
  void append(std::string_view bytes);

  // Received bytes not yet split into lines start at buffer[start]: lines are consumed by advancing
  // `start`, and the rest moves to the front only when no complete line is left, so a chunk holding many
  // events costs one move, not one per event.
  std::string buffer;
  std::size_t start = 0;
  std::string data;                           // the data text of the event under way
  std::optional<std::string_view> sentinel;   // data text that ends the stream ("[DONE]"), if any
  bool done = false;                          // set once an event's data equalled the sentinel
};

using SseLines = Expected<std::optional<std::string>, Utf8Error>;

// Consumes complete lines until an event is ready: its data text, nothing (no complete event buffered, or
// the stream is done), or the UTF-8 error of a line (which is dropped).
SseLines sse_read_lines(SseDecoder& decoder);
// Ends the event under way: its trimmed data text, or nothing when it is empty or is the sentinel.
std::optional<std::string> sse_take_event(SseDecoder& decoder);

}  // namespace norvane
