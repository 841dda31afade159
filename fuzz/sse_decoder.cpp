// Feeds a server-sent-events body to the decoder the way the stream readers do, whole, one byte at a time and
// cut at fuzzer-chosen points: the events, the UTF-8 failure and whether the end sentinel was met must not
// depend on how the body arrived, and must be those of a plain line-by-line reading of the whole body. (Inputs
// stay far below the event size limit, which the plain reading leaves out.)
//
// Input: one flag byte (bit 0: "[DONE]" ends the stream), one byte giving the number of cuts (mod 32), two
// bytes per cut (an offset into the body, mod its size + 1), then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse_decoder.hpp"
#include "support.hpp"

namespace {

using norvane::SseDecoder;
using norvane::fuzz::fault;

constexpr std::string_view kSentinel = "[DONE]";

struct Outcome {
  std::vector<std::string> events;
  std::optional<norvane::SseError> error;   // the stream stops at the first bad line
  bool done = false;                        // the sentinel ended the stream

  std::string describe() const {
    std::string out;
    for (const auto& e : events) out += "event <" + e + ">\n";
    if (error) out += "error: " + error->message() + "\n";
    out += done ? "done\n" : "body ended\n";
    return out;
  }
  bool operator==(const Outcome& o) const {
    auto same_utf8 = [](const std::optional<norvane::json::Utf8Error>& a, const std::optional<norvane::json::Utf8Error>& b) {
      return a.has_value() == b.has_value() &&
             (!a || (a->valid_up_to == b->valid_up_to && a->error_len == b->error_len));
    };
    bool same_error = error.has_value() == o.error.has_value() && (!error || same_utf8(error->utf8, o.error->utf8));
    return events == o.events && same_error && done == o.done;
  }
};

// The loop of the stream readers: read lines until an event, the sentinel or a bad line; when nothing complete
// is buffered take the next piece; once the body has ended, data lines still open form a last event.
Outcome decode(std::string_view body, const std::vector<std::size_t>& cuts, bool sentinel) {
  SseDecoder decoder(sentinel ? std::optional<std::string_view>(kSentinel) : std::nullopt);
  Outcome out;
  std::size_t piece = 0, fed = 0;
  for (;;) {
    auto lines = norvane::sse_read_lines(decoder);
    if (!lines.ok()) {
      out.error = lines.error();
      return out;
    }
    if (*lines) {
      if (decoder.done) fault("an event came with the stream already done");
      out.events.emplace_back(**lines);
      continue;
    }
    if (decoder.done) break;
    if (piece <= cuts.size()) {
      std::size_t end = piece < cuts.size() ? cuts[piece] : body.size();
      decoder.append(body.substr(fed, end - fed));
      fed = end;
      ++piece;
      continue;
    }
    if (auto last = norvane::sse_take_event(decoder)) out.events.emplace_back(*last);
    break;
  }
  out.done = decoder.done;
  return out;
}

// Unicode White_Space, which event texts are trimmed of.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the valid UTF-8 text into code points, so trimming can work on whole characters.
std::u32string code_points(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += len;
  }
  return out;
}

std::string trimmed(std::string_view s) {
  auto cps = code_points(s);
  std::size_t front = 0, back = cps.size();
  while (front < back && white_space(cps[front])) ++front;
  while (back > front && white_space(cps[back - 1])) --back;
  // Back to bytes: count the bytes of the characters dropped at each end.
  auto bytes_of = [](char32_t c) -> std::size_t { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; };
  std::size_t head = 0, tail = 0;
  for (std::size_t i = 0; i < front; ++i) head += bytes_of(cps[i]);
  for (std::size_t i = back; i < cps.size(); ++i) tail += bytes_of(cps[i]);
  return std::string(s.substr(head, s.size() - head - tail));
}

// The same rules on the whole body at once: lines end at a line feed (a carriage return before it is
// dropped); a blank line ends an event; "data:" lines add their value (less one leading space), joined by line
// feeds; other lines are ignored; an unterminated last line is never read.
Outcome reference(std::string_view body, bool sentinel) {
  Outcome out;
  std::string data;
  bool has_data = false;
  auto dispatch = [&] {
    std::string text = trimmed(data);
    data.clear();
    has_data = false;
    if (text.empty()) return;
    if (sentinel && text == kSentinel) {
      out.done = true;
      return;
    }
    out.events.push_back(std::move(text));
  };
  for (std::size_t nl; !out.done && (nl = body.find('\n')) != std::string_view::npos; body.remove_prefix(nl + 1)) {
    std::string_view line = body.substr(0, nl);
    if (auto error = norvane::json::utf8_error(line)) {
      out.error = norvane::SseError{*error};
      return out;
    }
    if (line.empty() || line == "\r") {
      dispatch();
      continue;
    }
    if (line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    std::string_view value = line.substr(5);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (has_data) data.push_back('\n');
    data.append(value);
    has_data = true;
  }
  if (!out.done) dispatch();
  return out;
}

void check_events(const Outcome& o, bool sentinel) {
  for (const auto& e : o.events) {
    if (e.empty()) fault("an empty event was given out");
    if (norvane::json::utf8_error(e)) fault("an event is not UTF-8", e);
    if (sentinel && e == kSentinel) fault("the sentinel was given out as an event");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool sentinel = data[0] & 1;
  std::size_t cut_count = data[1] % 32;
  std::size_t head = std::min(size, 2 + 2 * cut_count);
  cut_count = (head - 2) / 2;
  std::string_view body(reinterpret_cast<const char*>(data) + head, size - head);

  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count; ++i) {
    std::size_t at = static_cast<std::size_t>(data[2 + 2 * i]) << 8 | data[3 + 2 * i];
    cuts.push_back(at % (body.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());  // repeated offsets make empty pieces, which must change nothing
  std::vector<std::size_t> every_byte;
  for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);

  const Outcome whole = decode(body, {}, sentinel);
  check_events(whole, sentinel);
  const Outcome expected = reference(body, sentinel);
  if (!(whole == expected))
    fault("the decoder differs from a line-by-line reading", whole.describe() + "  vs\n" + expected.describe());
  const Outcome cut = decode(body, cuts, sentinel);
  if (!(cut == whole)) fault("cutting the body changed the outcome", cut.describe() + "  vs\n" + whole.describe());
  const Outcome bytes = decode(body, every_byte, sentinel);
  if (!(bytes == whole))
    fault("feeding one byte at a time changed the outcome", bytes.describe() + "  vs\n" + whole.describe());
  return 0;
}
