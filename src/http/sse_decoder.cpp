#include "http/sse_decoder.hpp"

#include <algorithm>
#include <cstring>

#include "base/growth.hpp"
#include "base/limits.hpp"

namespace norvane {

void SseDecoder::append(std::string_view bytes) {
  // Drop consumed lines before growing, so the buffer stays about one chunk long.
  if (start > 0 && start >= buffer.size() / 2) {
    buffer.erase(0, start);
    scanned -= std::min(scanned, start);
    start = 0;
  }
  if (scanned >= buffer.size()) {
    // buffer[start..] is one line without its line feed. Once it is past the limit it fails whatever follows,
    // so no more of it is kept: a body with no line feed never grows the buffer far past the limit.
    const std::size_t line = buffer.size() - start;
    const std::size_t room = line > limits::kMaxEventBytes ? 0 : limits::kMaxEventBytes + 1 - line;
    if (bytes.size() > room && !std::memchr(bytes.data(), '\n', room)) bytes = bytes.substr(0, room);
  }
  reserve_within(buffer, bytes.size(), limits::kMaxEventBytes + 1);
  buffer.append(bytes);
}

std::string SseError::message() const {
  if (utf8) return utf8->message();
  return "an event of the stream is larger than the limit of " + std::to_string(limits::kMaxEventBytes) + " bytes";
}

SseLines sse_read_lines(SseDecoder& d) {
  if (d.done) return std::optional<std::string_view>();
  for (;;) {
    const char* base = d.buffer.data();
    const std::size_t size = d.buffer.size();
    const std::size_t from = std::max(d.start, d.scanned);
    const void* nl = from < size ? std::memchr(base + from, '\n', size - from) : nullptr;
    if (!nl) {
      d.buffer.erase(0, d.start);  // only the incomplete line stays
      d.start = 0;
      d.scanned = d.buffer.size();
      if (d.buffer.size() > limits::kMaxEventBytes) return fail(SseError{});
      return std::optional<std::string_view>();
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base);
    std::string_view line(base + d.start, end - d.start);
    d.start = end + 1;
    d.scanned = d.start;
    // Checked here too, not only while the line is incomplete: the outcome must not depend on the split.
    if (line.size() > limits::kMaxEventBytes) return fail(SseError{});
    if (auto error = json::utf8_error(line)) return fail(SseError{*error});
    if (line.empty() || line == "\r") {
      if (auto event = sse_take_event(d)) return event;
      if (d.done) return std::optional<std::string_view>();
      continue;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 4 && line.starts_with("data:")) {
      std::string_view value = line.substr(5);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (d.data.size() + value.size() + 1 > limits::kMaxEventBytes) return fail(SseError{});
      if (!d.data.empty()) d.data.push_back('\n');
      d.data.append(value);
    }
    // Every other line (event, id, retry, comments, unknown fields) is ignored and dispatches nothing.
  }
}

std::optional<std::string_view> sse_take_event(SseDecoder& d) {
  d.event.swap(d.data);
  d.data.clear();
  std::string_view text = json::trim_white_space(d.event);
  if (text.empty()) return std::nullopt;
  if (d.sentinel && text == *d.sentinel) {
    d.done = true;
    return std::nullopt;
  }
  return text;
}

}  // namespace norvane
