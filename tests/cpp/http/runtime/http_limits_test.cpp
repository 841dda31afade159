// What one upstream reply may make the client hold: the per-event limit of a stream, the limit of a whole
// reply, and a long line that arrives in many pieces.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_provider_process.hpp"
#include "http/reply.hpp"
#include "http/sse_pump.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

const std::string kEventTooLarge =
    "an event of the stream is larger than the limit of " + std::to_string(limits::kMaxEventBytes) + " bytes";

// What a decoder makes of a body fed in `pieces` of at most that size: "E:<size>" for each event (whose text
// must be all 'x'), "error:<message>" for the first error, after which nothing more is read.
std::vector<std::string> decode_sizes(std::string_view body, std::size_t piece) {
  SseDecoder d;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    d.append(body.substr(at, piece));
    for (;;) {
      auto r = sse_read_lines(d);
      if (!r.ok()) {
        out.push_back("error:" + r.error().message());
        return out;
      }
      if (!*r) break;
      const std::string_view text = **r;
      EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == 'x' || c == '\n'; }));
      out.push_back("E:" + std::to_string(text.size()));
    }
  }
  return out;
}

std::string xs(std::size_t n) { return std::string(n, 'x'); }

TEST(SseLimits, AnEventOrALineOverTheLimitFailsHoweverTheBodyIsSplit) {
  const std::size_t limit = limits::kMaxEventBytes;
  const std::size_t half = limit / 2;
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"a data line exactly at the limit", "data: " + xs(limit - 6) + "\n\n", {"E:" + std::to_string(limit - 6)}},
      {"a data line one byte over", "data: " + xs(limit - 5) + "\n\n", {"error:" + kEventTooLarge}},
      {"a line that never ends", "data: " + xs(limit), {"error:" + kEventTooLarge}},
      {"a comment line over the limit", ":" + xs(limit) + "\n\ndata: x\n\n", {"error:" + kEventTooLarge}},
      // Two data lines join with a line feed: half + 1 + (half - 1) is the limit itself.
      {"an event of two lines exactly at the limit", "data: " + xs(half) + "\ndata: " + xs(half - 1) + "\n\n",
       {"E:" + std::to_string(limit)}},
      {"an event of two lines one byte over", "data: " + xs(half) + "\ndata: " + xs(half) + "\n\n",
       {"error:" + kEventTooLarge}},
      {"events before the large one still come out", "data: x\n\ndata: " + xs(limit) + "\n\n",
       {"E:1", "error:" + kEventTooLarge}},
      // The carriage return counts towards the line: its line feed comes a byte past the limit.
      {"a line at the limit ending in CR LF", "data: " + xs(limit - 6) + "\r\n\n", {"error:" + kEventTooLarge}},
      {"a line just under the limit ending in CR LF", "data: " + xs(limit - 7) + "\r\n\n",
       {"E:" + std::to_string(limit - 7)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Whole, in pieces the size of a typical socket read, and in pieces that end just before the line ends.
    for (std::size_t piece : {c.body.size(), std::size_t{16384}, std::size_t{1} << 20, c.body.size() - 2}) {
      EXPECT_EQ(decode_sizes(c.body, piece), c.expected) << "pieces of " << piece;
    }
  }
}

TEST(SseLimits, ALineThatNeverEndsHoldsTheBufferToTheLimit) {
  // However the pieces fall, the decoder keeps no more of an unending line than it takes to fail it, and its
  // buffer never doubles past the limit on the way.
  const std::size_t limit = limits::kMaxEventBytes;
  for (std::size_t piece : {std::size_t{16384}, std::size_t{1} << 20, std::size_t{3} << 20, limit + 1000}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    SseDecoder d;
    d.append("data: ");
    ASSERT_TRUE(sse_read_lines(d).ok());  // as the pump does after every piece
    std::string failure;
    std::size_t fed = 6;
    const std::string block = xs(piece);
    while (failure.empty() && fed < 2 * limit) {
      d.append(block);
      fed += piece;
      EXPECT_LE(d.buffer.size(), limit + 1);
      auto r = sse_read_lines(d);
      if (!r.ok()) failure = r.error().message();
      else
        EXPECT_FALSE(*r);
    }
    EXPECT_EQ(failure, kEventTooLarge);
    EXPECT_LE(d.buffer.capacity(), limit + limit / 4);
  }
}

TEST(SseLimits, ALongLineInManyPiecesIsSearchedOnceAndDecodedWhole) {
  // The line's bytes arrive a few at a time; every search must start where the last one stopped (the
  // decoder's `scanned` mark), or reading a long line costs time quadratic in its length.
  std::string value;
  for (int i = 0; value.size() < 300'000; ++i) value += "w" + std::to_string(i) + " \xC3\xA9 ";
  value += "end";
  const std::string body = "data: first\r\n\r\ndata: " + value + "\r\n\r\ndata: [DONE]\r\n\r\n";
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
    SCOPED_TRACE("pieces of " + std::to_string(piece));
    SseDecoder d("[DONE]");
    std::vector<std::string> events;
    for (std::size_t at = 0; at < body.size(); at += piece) {
      d.append(std::string_view(body).substr(at, piece));
      for (;;) {
        auto r = sse_read_lines(d);
        ASSERT_TRUE(r.ok()) << r.error().message();
        if (!*r) break;
        events.emplace_back(**r);
      }
      if (d.done) break;
      // Nothing complete is left: what is buffered is the incomplete line, searched to its end already.
      ASSERT_EQ(d.start, 0u);
      ASSERT_EQ(d.scanned, d.buffer.size());
    }
    EXPECT_TRUE(d.done);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "first");
    EXPECT_EQ(events[1], value);
  }
}

// Hands each event's text to the reader as it is.
class TextHandler final : public SseEventHandler {
 public:
  EventOutcome on_event(std::string_view data) override { return {StreamItem(std::optional<std::string>(data)), false}; }
};

runtime::HttpRequest get(std::string url) {
  runtime::HttpRequest r;
  r.url = std::move(url);
  return r;
}

TEST(SseLimits, AStreamWhoseEventIsOverTheLimitFailsAndItsConnectionCloses) {
  auto& fake = FakeProvider::get();
  // The upstream sends a line a byte over the limit and a little more, then keeps the connection open: the
  // client must close it without the reader letting go.
  fake.script("/big-event", R"({"sse": ["small"], "pieces": [{"text": "data: "}, {"fill": )" +
                                std::to_string(limits::kMaxEventBytes + 1 - 6) +
                                R"(}, {"sleep": 0.05}, {"text": "more"}, {"stall": true}]})");
  auto client = testing::test_http_client(60s);
  auto response = runtime::block_on(client.send(get(fake.url("/big-event"))));
  ASSERT_TRUE(response.ok()) << response.error().message;
  auto pump = SsePump::start(std::move(response->body), std::make_unique<TextHandler>(), "prov", std::nullopt,
                             std::nullopt);
  auto first = runtime::block_on(pump->next());
  ASSERT_TRUE(first.ok() && *first) << (first.ok() ? "end" : first.error().fmt());
  EXPECT_EQ(**first, "small");
  auto failed = runtime::block_on(pump->next());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Decode);
  EXPECT_EQ(failed.error().fmt(), "could not decode prov response: " + kEventTooLarge);
  EXPECT_EQ(fake.field(0, "outcome", 20), "client_closed") << "the connection stayed open after the failure";
  auto after = runtime::block_on(pump->next());
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, std::nullopt) << "after its error the stream is over";
}

// A whole body read with `max_bytes`, the way http_execute reads a reply.
Expected<std::string, runtime::HttpError> read_whole(const runtime::HttpClient& client, std::string url,
                                                    std::size_t max_bytes) {
  return runtime::block_on(
      [](runtime::HttpClient client, std::string url, std::size_t max) -> asio::awaitable<Expected<std::string, runtime::HttpError>> {
        auto response = co_await client.send(get(std::move(url)));
        if (!response.ok()) co_return fail(std::move(response).error());
        co_return co_await response->body.read_all(max);
      }(client, std::move(url), max_bytes));
}

TEST(HttpLimits, AWholeBodyOverItsLimitFailsAndItsConnectionCloses) {
  struct Case {
    const char* name;
    const char* script;
    std::size_t max;
    bool fits;
    const char* outcome;  // at the fake once the read is over; null where the upstream may finish first
  };
  const std::vector<Case> cases = {
      // Small enough to have arrived whole before the read starts.
      {"over the limit, all of it arrived", R"({"framing": "length", "pieces": [{"fill": 5000}]})", 4999, false, nullptr},
      // The upstream then holds the connection: the client must close it, not wait for the body's end.
      {"over the limit across two pieces", R"({"pieces": [{"fill": 3000}, {"sleep": 0.05}, {"fill": 3000}, {"stall": true}]})",
       5000, false, "client_closed"},
      {"over the limit, then nothing more", R"({"pieces": [{"fill": 6000}, {"stall": true}]})", 5000, false, "client_closed"},
      {"exactly at the limit", R"({"framing": "length", "pieces": [{"fill": 5000}]})", 5000, true, "complete"},
      {"exactly at the limit, chunked", R"({"pieces": [{"fill": 3000}, {"sleep": 0.05}, {"fill": 2000}]})", 5000, true,
       "complete"},
  };
  auto client = testing::test_http_client(60s);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = FakeProvider::get();
    fake.script("/whole", c.script);
    auto body = read_whole(client, fake.url("/whole"), c.max);
    if (c.fits) {
      EXPECT_TRUE(body.ok() && *body == xs(c.max)) << (body.ok() ? "a body of " + std::to_string(body->size())
                                                                  : body.error().message);
    } else {
      EXPECT_FALSE(body.ok()) << "a body of " << body->size();
      if (!body.ok()) {
        EXPECT_EQ(body.error().message, "the body is larger than the limit of " + std::to_string(c.max) + " bytes");
      }
    }
    if (c.outcome) {
      EXPECT_EQ(fake.field(0, "outcome", 20), c.outcome);
    }
  }
}

TEST(HttpLimits, AReplyOverTheReplyLimitIsADecodeErrorOfItsProvider) {
  auto& fake = FakeProvider::get();
  // A byte over the limit, then the upstream holds the connection open.
  fake.script("/reply", R"({"pieces": [{"fill": )" + std::to_string(limits::kMaxReplyBytes + 1) + R"(}, {"stall": true}]})");
  auto client = testing::test_http_client(120s);
  auto reply = runtime::block_on(
      [](runtime::HttpClient client, std::string url) -> asio::awaitable<Result<HttpReply>> {
        auto response = co_await client.send(get(std::move(url)));
        if (!response.ok()) co_return fail(Error::internal(response.error().message));
        co_return co_await http_execute("prov", std::move(response).value());
      }(client, fake.url("/reply")));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Decode);
  EXPECT_EQ(reply.error().fmt(), "could not decode prov response: the body is larger than the limit of " +
                                     std::to_string(limits::kMaxReplyBytes) + " bytes");
  EXPECT_EQ(fake.field(0, "outcome", 20), "client_closed");
}

}  // namespace
}  // namespace norvane
