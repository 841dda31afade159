#pragma once
// Splitting a server-sent-events body into events. The pump feeds it; it holds no state of a transfer.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "json/utf8.hpp"
#include "base/result.hpp"

namespace norvane {

// Splits a server-sent-events body into events, each being the text of its data lines.
struct SseDecoder {
  explicit SseDecoder(std::optional<std::string_view> end_sentinel = std::nullopt) : sentinel(end_sentinel) {}

  // The owning reader appends each body chunk here.
  void append(std::string_view bytes);

  // Received bytes not yet split into lines start at buffer[start]: lines are consumed by advancing
  // `start`, and the rest moves to the front only when no complete line is left, so a chunk holding many
  // events costs one move, not one per event. Bytes before `scanned` hold no line feed: a line that arrives
  // in many pieces is searched once, not once per piece.
  std::string buffer;
  std::size_t start = 0;
  std::size_t scanned = 0;
  std::string data;                           // the data text of the event under way
  std::string event;                          // the last event handed out; swapped with `data`, so neither
                                              // string is made anew for each event
  std::optional<std::string_view> sentinel;   // data text that ends the stream ("[DONE]"), if any
  bool done = false;                          // set once an event's data equalled the sentinel
};

// Why the lines of a stream could not be read: a line that is not UTF-8 (the line is dropped), or an event or a
// line larger than limits::kMaxEventBytes.
struct SseError {
  std::optional<json::Utf8Error> utf8;  // absent: the size limit
  std::string message() const;
};
// An event's text lives in the decoder until its next use.
using SseLines = Expected<std::optional<std::string_view>, SseError>;

// Consumes complete lines until an event is ready: its data text, nothing (no complete event buffered, or
// the stream is done), or the error of a line.
SseLines sse_read_lines(SseDecoder& decoder);
// Ends the event under way: its trimmed data text, or nothing when it is empty or is the sentinel.
std::optional<std::string_view> sse_take_event(SseDecoder& decoder);

}  // namespace norvane
