/*
 * Tests the server-sent-events decoder by feeding a body through append, calling sse_read_lines
 * until it has no complete event, and then calling sse_take_event for whatever is left at the end
 * of the body. The table test decodes each body three ways: whole, split in two at every byte
 * offset, and one byte per chunk. All three must give the same record, so the decoder has to carry
 * partial lines and partial UTF-8 sequences across appends. A second test checks that one event
 * comes out per call and that the buffer drops what it has consumed.
 */
#include "http/sse_decoder.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvane {
namespace {

// Feeds the chunks to a decoder the way a stream reader does and records everything it yields:
// "E:text" for an event, "U:message" for a UTF-8 error, "F:text" for what the end-of-body flush gives.
std::vector<std::string> decode(const std::vector<std::string_view>& chunks, bool sentinel) {
  // With a sentinel set, a data payload that equals "[DONE]" after trimming sets done and yields
  // no event; without one, "[DONE]" is an ordinary event.
  SseDecoder d(sentinel ? std::optional<std::string_view>("[DONE]") : std::nullopt);
  std::vector<std::string> out;
  for (auto chunk : chunks) {
    d.append(chunk);
    for (;;) {
      auto r = sse_read_lines(d);
      // An error is recorded and reading goes on, so the cases require the decoder to have moved
      // past the bad line; data from earlier lines of the same event is kept, as in "bad line
      // keeps the data before it".
      if (!r.ok()) {
        out.push_back("U:" + r.error().message());
        continue;
      }
      // A successful but empty result means no complete event is buffered yet, so the next chunk
      // is needed.
      if (!*r) break;
      out.push_back("E:" + std::string(**r));
    }
  }
  // Only lines that ended with a line feed but never got their blank line are flushed here; an
  // unterminated last line is dropped, as "incomplete last line is never read" expects.
  if (auto last = sse_take_event(d)) out.push_back("F:" + std::string(*last));
  // done is checked after the flush, so a sentinel found either while reading lines or in the
  // final flush shows up once, last.
  if (d.done) out.push_back("done");
  return out;
}

TEST(SseDecoder, EventsDoNotDependOnHowTheBodyIsSplit) {
  struct Case {
    const char* name;
    std::string body;
    bool sentinel;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"data lines join with a line feed", "data: a\ndata: b\n\n", false, {"E:a\nb"}},
      {"one space is optional, more are trimmed", "data:x\n\ndata: x\n\ndata:  x\n\n", false, {"E:x", "E:x", "E:x"}},
      {"CRLF line ends", "data: a\r\ndata: b\r\n\r\n", false, {"E:a\nb"}},
      {"blank line of a lone CR", "data: a\n\r\n", false, {"E:a"}},
      {"comment and keep-alive give nothing", ": keep-alive\n\n:\n\n", false, {}},
      {"other fields are dropped", "event: e\nid: 7\nretry: 5\ndata: {}\n\n", false, {"E:{}"}},
      {"bare data: adds only the separator", "data: a\ndata:\ndata: b\n\n", false, {"E:a\n\nb"}},
      {"data without colon is ignored", "data\ndatax: y\ndata: z\n\n", false, {"E:z"}},
      {"lone CR does not end a line", "data: a\rb\n\n", false, {"E:a\rb"}},
      {"multi-byte characters", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n", false, {"E:\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"}},
      {"unicode white space is trimmed", "data: \xC2\xA0x\xE3\x80\x80\n\n", false, {"E:x"}},
      {"sentinel ends the stream", "data: 1\n\ndata: [DONE]\n\ndata: 2\n\n", true, {"E:1", "done"}},
      {"sentinel with spaces", "data:   [DONE]  \n\n", true, {"done"}},
      {"sentinel is only special when set", "data: [DONE]\n\n", false, {"E:[DONE]"}},
      {"last event without blank line is flushed", "data: 1\n\ndata: last\n", false, {"E:1", "F:last"}},
      {"incomplete last line is never read", "data: 1\n\ndata: [DONE]", true, {"E:1"}},
      {"sentinel flushed at the end", "data: [DONE]\n", true, {"done"}},
      {"invalid byte", "data: a\xFF" "b\n\ndata: ok\n\n", false, {"U:invalid utf-8 sequence of 1 bytes from index 7", "E:ok"}},
      {"bad continuation", "data: \xE2\x82" "A\n\n", false, {"U:invalid utf-8 sequence of 2 bytes from index 6"}},
      {"sequence cut by the line end", "data: \xE2\x82\n\n", false, {"U:incomplete utf-8 byte sequence from index 6"}},
      {"bad line keeps the data before it", "data: a\ndata: \xC0\ndata: b\n\n", false, {"U:invalid utf-8 sequence of 1 bytes from index 6", "E:a\nb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto whole = decode({c.body}, c.sentinel);
    EXPECT_EQ(whole, c.expected);
    // Every interior offset is tried, so CRLF pairs, field names and multi-byte characters all get
    // cut somewhere.
    for (std::size_t i = 1; i < c.body.size(); ++i) {
      std::string_view b = c.body;
      // ASSERT stops at the first bad split, so one fault does not print hundreds of failures.
      ASSERT_EQ(decode({b.substr(0, i), b.substr(i)}, c.sentinel), whole) << "split at " << i;
    }
    std::vector<std::string_view> bytes;
    // One-byte chunks split every UTF-8 sequence; error indices such as 7 for "data: a\xFF" (d=0 …
    // a=6, \xFF=7) count from the line start, so they must not depend on chunking.
    for (std::size_t i = 0; i < c.body.size(); ++i) bytes.push_back(std::string_view(c.body).substr(i, 1));
    EXPECT_EQ(decode(bytes, c.sentinel), whole) << "byte by byte";
  }
}

TEST(SseDecoder, EventsComeOutOneAtATimeAndTheBufferKeepsOnlyTheIncompleteLine) {
  SseDecoder d;
  d.append("data: 1\n\ndata: 2\n\ndata: par");
  EXPECT_EQ(*sse_read_lines(d), std::optional<std::string>("1"));
  EXPECT_EQ(*sse_read_lines(d), std::optional<std::string>("2"));
  EXPECT_EQ(*sse_read_lines(d), std::nullopt);
  // After the two complete events the consumed prefix is removed: start goes back to 0 and only
  // the partial "data: par" remains.
  EXPECT_EQ(d.buffer.substr(d.start), "data: par");
  EXPECT_EQ(d.start, 0u);
  EXPECT_EQ(d.buffer, "data: par");
}

}  // namespace
}  // namespace norvane
