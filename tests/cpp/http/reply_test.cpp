/*
 * Tests how a raw HTTP reply becomes an HttpReply. It covers parsing Retry-After as whole seconds
 * and choosing a request id, including redacting a held secret that may be split across several
 * header lines. Full exchanges run through `execute`, which sends a GET to the fake provider
 * process and hands the response to `http_execute` or `read_error_reply`. Those tests check
 * status, headers, body, the kind of error for a body that breaks off mid-read, and how each
 * reader treats a content-encoding that fails to decode.
 */
#include "http/reply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/limits.hpp"
#include "base/secrets.hpp"
#include "http/runtime/runtime.hpp"
#include "support/fake_provider_process.hpp"
#include "support/gzip_body.hpp"

namespace norvane {
namespace {

TEST(HttpHeaderRules, RetryAfterAndRequestId) {
  // Builds a header set by adding each pair in order, so duplicate names become separate lines and
  // the order of lines is kept.
  auto headers = [](std::vector<std::pair<std::string, std::string>> fields) {
    runtime::HttpHeaders h;
    for (auto& [n, v] : fields) h.add(n, v);
    return h;
  };
  struct RetryCase {
    std::string value;
    std::optional<std::uint64_t> secs;
  };
  // Only a bare decimal count is accepted: surrounding spaces or tabs and one leading plus are
  // allowed. An HTTP-date, a negative or fractional number, an empty value, a lone sign or a
  // non-ASCII byte gives nullopt. 18446744073709551615 is UINT64_MAX and still fits, while one
  // more overflows and also gives nullopt.
  const std::vector<RetryCase> retry = {
      {"120", 120}, {" 120 ", 120}, {"\t7", 7}, {"+5", 5}, {"0", 0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"+", std::nullopt}, {"1.5", std::nullopt}, {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt}, {"12\x80", std::nullopt},
  };
  for (const auto& c : retry) EXPECT_EQ(retry_after_secs(headers({{"retry-after", c.value}})), c.secs) << c.value;
  EXPECT_EQ(retry_after_secs(headers({{"retry-after", "3"}, {"retry-after", "9"}})), 3u) << "the first one counts";
  EXPECT_EQ(retry_after_secs(headers({})), std::nullopt);

  struct IdCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> id;
  };
  // A held secret, as an upstream echoing the request could split it over the two headers.
  const secrets::Hold held = secrets::hold("sk-split-Q7x9kZq0");
  // x-request-id is preferred over request-id unless its value is unreadable; an empty
  // x-request-id still counts. A held secret is replaced by [REDACTED] even when it only appears
  // once the two headers' values are joined, in either order. A fragment that never completes the
  // secret is left as it is.
  const std::vector<IdCase> ids = {
      {"x-request-id wins", {{"request-id", "b"}, {"x-request-id", "a"}}, "a"},
      {"request-id alone", {{"request-id", "b"}}, "b"},
      {"non-ASCII x-request-id falls back", {{"x-request-id", "\xC3\xA9"}, {"request-id", "b"}}, "b"},
      {"empty x-request-id is an id", {{"x-request-id", ""}, {"request-id", "b"}}, ""},
      {"none", {{"x-other", "c"}}, std::nullopt},
      {"only unreadable ones", {{"x-request-id", "\x01"}}, std::nullopt},
      {"a held secret whole", {{"x-request-id", "req-sk-split-Q7x9kZq0"}}, "req-[REDACTED]"},
      {"a held secret split over the two", {{"x-request-id", "req-sk-split-"}, {"request-id", "Q7x9kZq0"}},
       "[REDACTED]"},
      {"split the other way round", {{"request-id", "sk-split-"}, {"x-request-id", "Q7x9kZq0-req"}}, "[REDACTED]"},
      {"the first half alone is no secret", {{"x-request-id", "req-sk-split-"}, {"request-id", "other"}},
       "req-sk-split-"},
  };
  for (const auto& c : ids) EXPECT_EQ(request_id(headers(c.fields)), c.id) << c.name;

  // Split two and three ways over the lines of both headers, in every order they may come in: no part shows.
  const std::string secret = "sk-split-Q7x9kZq0";
  // Each split joins back into `secret`, and some parts carry extra text around it.
  const std::vector<std::vector<std::string>> splits = {
      {"req-sk-split-", "Q7x9kZq0"}, {"sk-sp", "lit-Q7", "x9kZq0-req"}, {"sk-split-Q7x9", "kZq0", "other"}};
  for (const auto& parts : splits) {
    // `order` starts sorted (0, 1, 2), which lets next_permutation go through all n! orders before
    // it returns false.
    std::vector<std::size_t> order(parts.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    do {
      // Each bit of `names` puts one part under request-id or under the mixed-case X-Request-Id,
      // which also tests case-insensitive name matching. For three parts that is 6 orders times 8
      // masks, so 48 header sets.
      for (unsigned names = 0; names < (1u << parts.size()); ++names) {
        std::vector<std::pair<std::string, std::string>> fields;
        std::string shown;
        for (std::size_t k = 0; k < order.size(); ++k) {
          fields.emplace_back(names >> k & 1 ? "request-id" : "X-Request-Id", parts[order[k]]);
          shown += parts[order[k]] + "|";
        }
        EXPECT_EQ(request_id(headers(fields)), "[REDACTED]") << shown << " names " << names;
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
  const std::vector<std::pair<std::string, std::string>> plain_lines = {
      {"x-request-id", "a"}, {"x-request-id", "b"}, {"request-id", "c"}};
  EXPECT_EQ(request_id(headers(plain_lines)), "a") << "lines that hold no secret leave the id as it is";
  std::vector<std::pair<std::string, std::string>> many;
  // The loop uses <= and so adds kMaxRequestIdLines + 1 lines, one more than the limit; the
  // pop_back below brings it back to exactly the limit, which still gives the id.
  for (std::size_t i = 0; i <= limits::kMaxRequestIdLines; ++i) many.emplace_back("x-request-id", "req");
  EXPECT_EQ(request_id(headers(many)), "[REDACTED]") << "more lines than are read in every order show no id";
  many.pop_back();
  EXPECT_EQ(request_id(headers(many)), "req");
}

using Reader = asio::awaitable<Result<HttpReply>> (*)(std::string_view, runtime::HttpResponse);

// Sends a GET to `url` and reads the reply with `reader`.
Result<HttpReply> execute(std::string url, Reader reader = http_execute) {
  auto client = testing::test_http_client();
  runtime::HttpRequest request;
  request.url = std::move(url);
  return runtime::block_on([](runtime::HttpClient client, runtime::HttpRequest request,
                              Reader reader) -> asio::awaitable<Result<HttpReply>> {
    auto response = co_await client.send(std::move(request));
    // A send that fails before any response arrives is reported as an internal error. Only the
    // readers produce the Network and Decode kinds checked below.
    if (!response.ok()) co_return fail(Error::internal(response.error().message));
    // "prov" is the provider name that reappears in the error texts, such as "network error
    // talking to prov".
    co_return co_await reader("prov", std::move(response).value());
  }(client, std::move(request), reader));
}

TEST(HttpExecute, ReadsTheWholeReply) {
  auto& fake = testing::FakeProvider::get();
  // A 429 reply sent with chunked framing in three pieces, so the body has to be put back together
  // from the chunks.
  fake.script("/e", R"({"status": 429, "headers": [["Retry-After", "30"], ["request-id", "req_1"]],
      "framing": "chunked", "pieces": [{"text": "hi"}, {"hex": "ff20e282"}, {"text": "!"}]})");
  auto reply = execute(fake.url("/e"));
  ASSERT_TRUE(reply.ok()) << reply.error().fmt();
  EXPECT_EQ(reply->status, 429);
  EXPECT_EQ(reply->retry_after_secs, 30u);
  EXPECT_EQ(reply->request_id, "req_1");
  EXPECT_EQ(reply->body, "hi\xEF\xBF\xBD \xEF\xBF\xBD!");
}

TEST(HttpExecute, ABodyThatCannotBeReadIsANetworkError) {
  auto& fake = testing::FakeProvider::get();
  // Length framing announces the full body, but the connection is reset after "partial", so the
  // read stops short of the promised length.
  fake.script("/e", R"({"status": 500, "framing": "length", "pieces": [{"text": "partial"}, {"sleep": 0.05}, {"reset": true}, {"text": "rest"}]})");
  auto reply = execute(fake.url("/e"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(reply.error().fmt().starts_with("network error talking to prov: ")) << reply.error().fmt();
}

// An error reply keeps what decoded of a body that fails to decode, where a reply read for success fails with it;
// a body that cannot be read fails either way.
TEST(HttpExecute, AnErrorReplyKeepsWhatDecodedOfABodyThatFailsToDecode) {
  const std::string text = R"({"error":{"message":"slow down"}})";
  // The whole gzip member ends with an 8-byte trailer, CRC-32 then the input size.
  std::string altered = testing::gzip_member(text).whole();
  // Index size - 8 is the first CRC-32 byte. XOR with 0x5A breaks only the checksum, so all of
  // `text` still inflates before the check fails.
  altered[altered.size() - 8] ^= 0x5A;  // its checksum
  // `flushed` ends after a flush point without the member's end, so the whole text decodes but the
  // stream never finishes.
  const std::string flushed = testing::gzip_member(text).flushed;
  struct Case {
    const char* name;
    std::string script;
    std::string kept;           // read_error_reply's body
    std::string decode_error;   // http_execute's failure
  };
  // Builds a script for a 503 reply that carries the given content-encoding header and sends
  // `body` as hex.
  auto coded = [](std::string_view coding, std::string_view body) {
    return R"({"status": 503, "headers": [["content-encoding", ")" + std::string(coding) + R"("]], "body_hex": ")" +
           testing::hex(body) + R"("})";
  };
  // For each gzip fault the complete text was already decoded, so read_error_reply keeps it. An
  // unknown coding decodes nothing, so the kept body is empty.
  const std::vector<Case> cases = {
      {"a checksum that fails", coded("gzip", altered), text,
       "the body's content-encoding `gzip` failed to decode: incorrect data check"},
      {"cut before its member's end", coded("gzip", flushed), text,
       "the body's content-encoding `gzip` failed to decode: the body ends before the end of its compressed data"},
      {"bytes after its end", coded("gzip", testing::gzip_member(text).whole() + "x"), text,
       "the body's content-encoding `gzip` failed to decode: the body goes on after the end of its compressed data"},
      {"an unknown coding", coded("x-squash", text), "",
       "the body's content-encoding `x-squash` failed to decode: Unrecognized content encoding type. norvane "
       "understands deflate, gzip, br, zstd content encodings."},
  };
  auto& fake = testing::FakeProvider::get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.script("/e", c.script);
    // read_error_reply succeeds and keeps the status and the partial body, while http_execute
    // below fails with ErrorKind::Decode on the same reply.
    auto kept = execute(fake.url("/e"), read_error_reply);
    ASSERT_TRUE(kept.ok()) << kept.error().fmt();
    EXPECT_EQ(kept->status, 503);
    EXPECT_EQ(kept->body, c.kept);
    fake.script("/e", c.script);
    auto failed = execute(fake.url("/e"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().kind(), ErrorKind::Decode);
    EXPECT_EQ(failed.error().fmt(), "could not decode prov response: " + c.decode_error);
  }
  // Unlike a decode failure, a body cut off by a reset fails even through read_error_reply, as a
  // Network error.
  fake.script("/e", R"({"status": 503, "framing": "length", "pieces": [{"text": "partial"}, {"sleep": 0.05}, {"reset": true}, {"text": "rest"}]})");
  auto reset = execute(fake.url("/e"), read_error_reply);
  ASSERT_FALSE(reset.ok());
  EXPECT_EQ(reset.error().kind(), ErrorKind::Network);
}

}  // namespace
}  // namespace norvane
