/*
 * Runs the HTTP client end to end against a scripted fake server process, plus the deadline
 * arithmetic it relies on. Each test gives the shared FakeProvider a JSON script for a path, sends
 * through a client built by the helpers below, and then checks two things: what the client
 * returned, and what the fake recorded for each request by its arrival index through field(). The
 * blocking helpers run one coroutine to completion with block_on. The concurrency and cancellation
 * tests spawn coroutines on the runtime's executor or on a strand, then wait on the futures.
 */
#include "http/runtime/http_client.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include "support/fake_provider_process.hpp"
#include "base/limits.hpp"
#include "http/runtime/curl_exchange.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::runtime {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;

// The timeout given here is the client's total limit for a whole exchange, body reads included, as
// TotalTimeout shows; the 20 s default bounds any test whose exchange never finishes.
HttpClient make_client(std::chrono::milliseconds timeout = 20s) { return testing::test_http_client(timeout); }

// Builds a JSON POST with a content-type header; the body defaults to an empty object, so tests
// that only care about routing can omit it.
HttpRequest post(std::string url, std::string body = "{}") {
  HttpRequest r;
  r.method = "POST";
  r.url = std::move(url);
  r.body = std::move(body);
  r.set_header("content-type", "application/json");
  return r;
}

// Completes once the response head is in; the body is still being received and is read separately
// through HttpBody.
Expected<HttpResponse, HttpError> send(const HttpClient& client, HttpRequest request) {
  return block_on(client.send(std::move(request)));
}
// With no stall limit the read waits for bytes, the end or a failure; with a limit it can also
// return Stalled once that much time passes without data.
BodyRead next(HttpBody& body, std::optional<std::chrono::steady_clock::duration> stall = {}) {
  return block_on(body.next_chunk(stall));
}
Expected<std::string, HttpError> read_all(HttpBody& body) { return block_on(body.read_all()); }

// A loopback port with nothing listening, so connecting to it is refused.
std::uint16_t closed_port() { return testing::closed_loopback_port(); }

// The script sends an interim 103 before the 201, repeats one header name in two cases, and pads a
// value with spaces; the asserts below check that the client skips the interim head, matches names
// in any case, keeps the first duplicate and trims the value.
TEST(HttpClient, RoundTripCarriesRequestAndResponse) {
  auto& fake = FakeProvider::get();
  fake.script("/v1/echo", R"({"status": 201, "interim": [103],
      "headers": [["X-Request-Id", "first"], ["x-request-id", "second"], ["Retry-After", " 7 "]],
      "body": "hello"})");
  auto client = make_client();
  auto request = post(fake.url("/v1/echo"), R"({"q":1})");
  request.set_header("authorization", "Bearer k", true);
  // An empty value must reach the server as an empty header, not be left out, as the x-empty check
  // at the end confirms.
  request.set_header("x-empty", "");
  auto response = send(client, std::move(request));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 201) << "the 103 head is skipped";
  ASSERT_NE(response->headers.first("X-REQUEST-ID"), nullptr);
  EXPECT_EQ(*response->headers.first("x-request-id"), "first");
  EXPECT_EQ(*response->headers.first("retry-after"), "7");
  auto body = read_all(response->body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, "hello");

  EXPECT_EQ(fake.field(0, "method"), "POST");
  EXPECT_EQ(fake.field(0, "body"), R"({"q":1})");
  EXPECT_EQ(fake.field(0, "header/content-type"), "application/json");
  EXPECT_EQ(fake.field(0, "header/authorization"), "Bearer k");
  EXPECT_EQ(fake.field(0, "header/x-empty"), "");
  // The client must add no Expect header of its own to the POST.
  EXPECT_EQ(fake.field(0, "header/expect"), std::nullopt);
}

TEST(HttpClient, ManyConcurrentExchangesShareOneClient) {
  auto& fake = FakeProvider::get();
  constexpr int kCount = 64;
  // repeat -1 lets this one script answer every request to /c, and the trailing pieces append "!"
  // to the body after a short sleep, so each reader sees "ok!".
  fake.script("/c", R"({"body": "ok", "repeat": -1, "pieces": [{"sleep": 0.01}, {"text": "!"}]})");
  auto client = make_client();
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < kCount; ++i) {
    // The client is taken by value, so each coroutine holds its own copy for as long as it runs;
    // all 64 copies come from one client.
    auto one = [](HttpClient c, std::string url) -> asio::awaitable<std::string> {
      auto r = co_await c.send(post(url));
      if (!r.ok()) co_return "send: " + r.error().message;
      auto body = co_await r->body.read_all();
      co_return body.ok() ? *body : "body: " + body.error().message;
    };
    // use_future lets this thread wait on coroutines running on the runtime executor without
    // joining it.
    results.push_back(asio::co_spawn(executor(), one(client, fake.url("/c")), asio::use_future));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r.get(), "ok!");
  }
  // Exactly one request per exchange: no retries or duplicates.
  EXPECT_EQ(fake.count(), kCount);
}

// One request at a time on one client, so each goes out on the curl handle the one before it used: none may
// carry anything of the last, its headers, method, body or URL.
TEST(HttpClient, AReusedHandleCarriesNothingOfTheRequestBefore) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* body;
  };
  const std::vector<Case> cases = {
      {"a post with credentials", "POST", "/h1", {{"authorization", "Bearer k"}, {"x-one", "1"}}, "one"},
      {"fewer headers", "POST", "/h2", {{"x-two", "2"}}, "two"},
      {"the same headers again", "POST", "/h2", {{"x-two", "2"}}, "three"},
      {"the same header, empty", "POST", "/h2", {{"x-two", ""}}, "four"},
      {"a longer value of it", "POST", "/h2", {{"x-two", "22"}}, "five"},
      {"another value as long", "POST", "/h2", {{"x-two", "23"}}, "five"},
      {"a get", "GET", "/h3", {}, ""},
      {"a post after the get", "POST", "/h1", {}, "six"},
      {"another method", "PUT", "/h3", {{"x-put", "p"}}, "seven"},
      {"a post after it", "POST", "/h2", {}, "eight"},
  };
  // Every case is checked for all four names, so a header set by an earlier case that lingers on
  // the reused handle is caught even when the current case does not mention it.
  const std::vector<std::string> names = {"authorization", "x-one", "x-two", "x-put"};
  auto& fake = FakeProvider::get();
  for (const char* path : {"/h1", "/h2", "/h3"}) fake.script(path, R"({"body": "ok", "repeat": -1})");
  auto client = make_client();
  // One request per case, sent in order, so case i is the fake's record i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    HttpRequest request;
    request.method = c.method;
    request.url = fake.url(c.path);
    request.body = c.body;
    for (const auto& [name, value] : c.headers) request.set_header(name, value);
    auto response = send(client, std::move(request));
    ASSERT_TRUE(response.ok()) << response.error().message;
    EXPECT_EQ(*read_all(response->body), "ok");
    const int at = static_cast<int>(i);
    EXPECT_EQ(fake.field(at, "method"), c.method);
    EXPECT_EQ(fake.field(at, "path"), c.path);
    EXPECT_EQ(fake.field(at, "body"), c.body);
    // expected stays nullopt unless this case set the header; the last value set wins, and an
    // empty string must arrive as empty, not as missing.
    for (const auto& name : names) {
      std::optional<std::string> expected;
      for (const auto& [n, v] : c.headers)
        if (n == name) expected = v;
      EXPECT_EQ(fake.field(at, "header/" + name), expected) << name;
    }
  }
}

TEST(HttpClient, SendCompletesAtTheHeadAndTheBodyStaysOpen) {
  auto& fake = FakeProvider::get();
  // The body sends "first" and then holds the connection open without finishing.
  fake.script("/s", R"({"pieces": [{"text": "first"}, {"stall": true}]})");
  auto client = make_client();
  auto response = send(client, post(fake.url("/s")));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  auto chunk = next(response->body);
  ASSERT_EQ(chunk.kind, BodyRead::Kind::Bytes);
  EXPECT_EQ(chunk.bytes, "first");
  // A 50 ms limit with nothing queued returns Stalled rather than waiting for the total timeout.
  EXPECT_EQ(next(response->body, 50ms).kind, BodyRead::Kind::Stalled);
  EXPECT_EQ(next(response->body, 0s).kind, BodyRead::Kind::Stalled) << "a zero limit stalls at once";
  // The stalled reads leave the transfer running: the fake has not seen it end.
  EXPECT_EQ(fake.field(0, "outcome"), "pending");
  // Dropping the body ends the transfer and closes its connection.
  response = fail(HttpError{});
  EXPECT_EQ(fake.field(0, "outcome", 10), "client_closed");
}

TEST(HttpClient, QueuedBytesWinOverAnElapsedStallLimit) {
  auto& fake = FakeProvider::get();
  fake.script("/q", R"({"pieces": [{"text": "ready"}, {"stall": true}]})");
  auto client = make_client();
  auto response = send(client, post(fake.url("/q")));
  ASSERT_TRUE(response.ok());
  // A zero limit has always elapsed; once the bytes have arrived they must still be handed out, and a read
  // that stalled before that must not have lost them.
  BodyRead chunk;
  // Polls with a zero limit, sleeping 25 ms after each stall; 200 tries bound the wait to about
  // five seconds.
  for (int i = 0; i < 200 && chunk.kind != BodyRead::Kind::Bytes; ++i) {
    chunk = next(response->body, 0s);
    if (chunk.kind == BodyRead::Kind::Stalled) std::this_thread::sleep_for(25ms);
  }
  EXPECT_EQ(chunk.kind, BodyRead::Kind::Bytes);
  EXPECT_EQ(chunk.bytes, "ready");
}

TEST(HttpClient, FailuresOfTheExchange) {
  struct Case {
    const char* name;
    // With no server, the URL is aimed at closed_port so the connection is refused.
    const char* script;                 // null: no server at all
    bool send_fails;                    // else the body read fails
    const char* partial_body;           // bytes read before the failure
  };
  // In the mid-body cases the head and "part" arrive before the fault, so send succeeds and the
  // failure shows up on a body read; the "never" piece after the fault must not be delivered.
  const std::vector<Case> cases = {
      {"connection refused", nullptr, true, ""},
      {"reset mid-body", R"({"framing": "length", "pieces": [{"text": "part"}, {"sleep": 0.05}, {"reset": true}, {"text": "never"}]})", false, "part"},
      {"closed mid-body (content-length)", R"({"framing": "length", "pieces": [{"text": "part"}, {"sleep": 0.05}, {"close": true}, {"text": "never"}]})", false, "part"},
      {"closed mid-body (chunked)", R"({"framing": "chunked", "pieces": [{"text": "part"}, {"sleep": 0.05}, {"close": true}]})", false, "part"},
      {"closed before the head", R"({"abort": "close"})", true, ""},
      {"reset before the head", R"({"abort": "reset"})", true, ""},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& fake = FakeProvider::get();
    // The script is installed only after the URL is chosen, and only for cases that have one.
    std::string url = c.script ? fake.url("/f") : "http://127.0.0.1:" + std::to_string(closed_port()) + "/f";
    if (c.script) fake.script("/f", c.script);
    auto response = send(client, post(url));
    if (c.send_fails) {
      ASSERT_FALSE(response.ok());
      EXPECT_FALSE(response.error().message.empty());
      continue;
    }
    ASSERT_TRUE(response.ok()) << response.error().message;
    std::string got;
    BodyRead read;
    while ((read = next(response->body)).kind == BodyRead::Kind::Bytes) got += read.bytes;
    EXPECT_EQ(got, c.partial_body);
    EXPECT_EQ(read.kind, BodyRead::Kind::Failed);
    EXPECT_FALSE(read.error.message.empty());
  }
}

TEST(HttpClient, TotalTimeout) {
  auto& fake = FakeProvider::get();
  {
    SCOPED_TRACE("zero expires at once, before anything is sent");
    auto client = make_client(0ms);
    auto response = send(client, post(fake.url("/t")));
    ASSERT_FALSE(response.ok());
    EXPECT_NE(response.error().message.find("timed out"), std::string::npos) << response.error().message;
    // A count of zero shows the zero deadline fired before any request reached the server.
    EXPECT_EQ(fake.count(), 0);
  }
  {
    SCOPED_TRACE("a stalled body runs into the total timeout");
    fake.script("/t", R"({"pieces": [{"text": "a"}, {"stall": true}]})");
    // 300 ms is enough for the head, so send succeeds, but the stalled body then hits the same
    // total limit.
    auto client = make_client(300ms);
    auto response = send(client, post(fake.url("/t")));
    ASSERT_TRUE(response.ok()) << response.error().message;
    auto body = read_all(response->body);
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.error().message.find("timed out"), std::string::npos) << body.error().message;
  }
}

TEST(HttpClient, LargeBodyIsReadWithBackpressure) {
  auto& fake = FakeProvider::get();
  // 100,000,000 bytes, matching the fill in the script.
  constexpr std::size_t kSize = 100'000'000;
  fake.script("/big", R"({"framing": "length", "pieces": [{"fill": 100000000}]})");
  auto client = make_client(120s);
  auto response = send(client, post(fake.url("/big")));
  ASSERT_TRUE(response.ok()) << response.error().message;
  // Nobody reads: the transfer must pause instead of queueing the body, so the server cannot finish.
  EXPECT_EQ(fake.field(0, "outcome", 0.5), "pending");
  std::size_t total = 0, largest = 0;
  for (;;) {
    auto read = next(response->body);
    if (read.kind != BodyRead::Kind::Bytes) {
      EXPECT_EQ(read.kind, BodyRead::Kind::End) << read.error.message;
      break;
    }
    total += read.bytes.size();
    largest = std::max(largest, read.bytes.size());
  }
  EXPECT_EQ(total, kSize);
  // 2 << 20 is 2,097,152 bytes; no single chunk may exceed that, so reads never hand out a backlog
  // built up past the pause.
  EXPECT_LE(largest, std::size_t{2} << 20) << "queued far past the pause threshold";
  EXPECT_EQ(fake.field(0, "outcome", 10), "complete");

  // The same size again with chunked framing, on the same client, read in one call.
  fake.script("/big", R"({"framing": "chunked", "pieces": [{"fill": 100000000}]})");
  auto again = send(client, post(fake.url("/big")));
  ASSERT_TRUE(again.ok());
  auto whole = read_all(again->body);
  ASSERT_TRUE(whole.ok()) << whole.error().message;
  EXPECT_EQ(whole->size(), kSize);
}

TEST(HttpClient, CancellingASendEndsTheTransferAtOnce) {
  auto& fake = FakeProvider::get();
  // The head is held back far longer than the test waits, so the send is still in flight when it
  // is cancelled.
  fake.script("/slow", R"({"head_delay": 30, "body": "late"})");
  auto client = make_client();
  // The signal is emitted on the operation's own strand, as asio requires.
  auto strand = asio::make_strand(io_context());
  asio::cancellation_signal cancel;
  // Spawned on the strand so that the emit posted below runs on the same strand as the operation.
  auto pending = asio::co_spawn(strand, client.send(post(fake.url("/slow"))),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // Waits until the fake has the request, so the cancellation hits a transfer that is actually in
  // flight.
  ASSERT_TRUE(fake.field(0, "method", 10).has_value()) << "the request never arrived";
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  // A cancelled coroutine spawned with use_future rethrows through get(); a value of either kind
  // means the cancellation was ignored.
  try {
    auto completed = pending.get();
    ADD_FAILURE() << "the cancelled send completed with " << (completed ? "a response" : "an error");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_canceled);
  }
  // The fake sees the client close the connection, so cancelling also ended the transfer.
  EXPECT_EQ(fake.field(0, "outcome", 10), "client_closed");
}

TEST(HttpClient, ACancelledReadLeavesTheBodyIntact) {
  auto& fake = FakeProvider::get();
  // The 0.3 s sleep keeps the read waiting long enough for the posted cancellation to land.
  fake.script("/r", R"({"pieces": [{"sleep": 0.3}, {"text": "kept"}]})");
  auto client = make_client();
  auto response = send(client, post(fake.url("/r")));
  ASSERT_TRUE(response.ok());
  // Posted after the spawn on the same strand, the emission lands while the read is waiting.
  auto strand = asio::make_strand(io_context());
  asio::cancellation_signal cancel;
  auto pending = asio::co_spawn(strand, response->body.next_chunk(),
                                asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(pending.get(), std::system_error);
  // After the cancelled read, the body still delivers "kept" and then End: cancelling a read loses
  // no bytes and does not end the transfer.
  auto read = next(response->body);
  ASSERT_EQ(read.kind, BodyRead::Kind::Bytes);
  EXPECT_EQ(read.bytes, "kept");
  EXPECT_EQ(next(response->body).kind, BodyRead::Kind::End);
}

TEST(HttpClient, ABodyOutlivesItsClient) {
  auto& fake = FakeProvider::get();
  fake.script("/o", R"({"pieces": [{"text": "a"}, {"sleep": 0.1}, {"text": "b"}]})");
  std::optional<HttpResponse> response;
  {
    // The client lives only in this scope; the body is read after it has been destroyed and must
    // still complete with both pieces.
    auto client = make_client();
    auto r = send(client, post(fake.url("/o")));
    ASSERT_TRUE(r.ok());
    response = std::move(r).value();
  }
  auto body = read_all(response->body);
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, "ab");
}

// A blocking call's own thread watches its transfer's sockets while the call runs. A body still open when the
// call returns must go on arriving without that thread: read elsewhere, after the thread has ended (and its
// context with it), whole or piece by piece.
TEST(HttpClient, ABodyLeftOpenByABlockingCallIsReadElsewhere) {
  // Both passes share one client, and the script is set again on each pass.
  auto& fake = FakeProvider::get();
  auto client = make_client();
  for (bool whole : {true, false}) {
    SCOPED_TRACE(whole ? "read whole" : "read in pieces");
    fake.script("/left", R"({"pieces": [{"text": "a"}, {"sleep": 0.1}, {"text": "b"}, {"sleep": 0.1}, {"text": "c"}]})");
    std::optional<HttpResponse> response;
    // send runs and returns on a short-lived thread that is joined before any body read starts.
    std::thread([&] {
      auto r = send(client, post(fake.url("/left")));
      if (r.ok()) response = std::move(r).value();
    }).join();
    ASSERT_TRUE(response.has_value());
    auto reader = [](HttpBody& body, bool whole) -> asio::awaitable<std::string> {
      if (whole) {
        auto all = co_await body.read_all();
        co_return all.ok() ? *all : "failed: " + all.error().message;
      }
      std::string text;
      for (;;) {
        auto read = co_await body.next_chunk();
        if (read.kind != BodyRead::Kind::Bytes) co_return read.kind == BodyRead::Kind::End ? text : "failed";
        text += read.bytes;
      }
    };
    // The body is read on the shared executor, on a different thread from the one that sent.
    auto got = asio::co_spawn(executor(), reader(response->body, whole), asio::use_future);
    ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(got.get(), "abc");
  }
}

TEST(HttpClient, FollowsRedirectsWithinLimits) {
  auto& fake = FakeProvider::get();
  // localhost names a different host from fake.url's, so the first redirect crosses origins while
  // still reaching the same fake.
  const std::string other_origin = "http://localhost:" + std::to_string(fake.port());
  fake.script("/r1", R"({"status": 307, "headers": [["location", ")" + other_origin + R"(/r2"]]})");
  fake.script("/r2", R"({"status": 302, "headers": [["location", "/r3"]]})");
  fake.script("/r3", R"({"body": "landed"})");
  auto client = make_client();
  auto request = post(fake.url("/r1"), "payload");
  request.set_header("x-api-key", "secret", true);
  request.set_header("x-trace", "t");
  auto response = send(client, std::move(request));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(*read_all(response->body), "landed");
  ASSERT_EQ(fake.count(), 3);
  // The flagged credential goes out on the first request, to the original origin.
  EXPECT_EQ(fake.field(0, "header/x-api-key"), "secret");
  // 307 to another origin: same method and body, credential gone, other headers kept.
  EXPECT_EQ(fake.field(1, "method"), "POST");
  EXPECT_EQ(fake.field(1, "body"), "payload");
  EXPECT_EQ(fake.field(1, "header/x-api-key"), std::nullopt);
  EXPECT_EQ(fake.field(1, "header/x-trace"), "t");
  // 302 after a POST continues as a GET.
  EXPECT_EQ(fake.field(2, "method"), "GET");
  // The GET after the 302 carries no body.
  EXPECT_EQ(fake.field(2, "body"), "");

  fake.reset();
  // Redirects to itself on every request until the client gives up.
  fake.script("/loop", R"({"status": 302, "headers": [["location", "/loop"]], "repeat": -1})");
  auto looping = send(client, post(fake.url("/loop")));
  ASSERT_FALSE(looping.ok());
  EXPECT_NE(looping.error().message.find("redirect"), std::string::npos);
  // The client follows ten redirects and then fails with a message naming redirects.
  EXPECT_EQ(fake.count(), 11) << "the first request and ten redirects";
}

TEST(HttpClient, RedirectRules) {
  struct Case {
    const char* name;
    std::string from, to;
    std::uint16_t status;
    const char* method;
    bool refused;
    bool credential_kept;
    const char* method_after;
  };
  const std::vector<Case> cases = {
      {"same origin keeps credentials", "https://a.example/x", "https://a.example/y", 307, "POST", false, true, "POST"},
      {"other host drops them", "https://a.example/x", "https://b.example/y", 308, "POST", false, false, "POST"},
      {"other port drops them", "http://a.example/x", "http://a.example:8080/y", 307, "POST", false, false, "POST"},
      {"http to https drops them", "http://a.example/x", "https://a.example/x", 301, "GET", false, false, "GET"},
      {"https to http is refused", "https://a.example/x", "http://a.example/x", 301, "GET", true, false, ""},
      {"other protocols are refused", "https://a.example/x", "ftp://a.example/x", 302, "GET", true, false, ""},
      {"303 turns into GET", "https://a.example/x", "https://a.example/y", 303, "PUT", false, true, "GET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest r;
    r.method = c.method;
    r.url = c.from;
    // GET requests carry no body here; the others carry "b", so method rewriting has a body to
    // deal with.
    r.body = c.method == std::string("GET") ? "" : "b";
    r.set_header("x-api-key", "k", true);
    r.set_header("Authorization", "Bearer k");
    // apply_redirect edits the request in place and returns a value only when it refuses the
    // redirect; a refused request is not checked further.
    auto refused = apply_redirect(r, c.status, c.to);
    EXPECT_EQ(refused.has_value(), c.refused);
    if (c.refused) continue;
    EXPECT_EQ(r.url, c.to);
    EXPECT_EQ(r.method, c.method_after);
    // x-api-key is set as flagged and Authorization is not, yet the expected count is 2 or 0, so
    // both must be kept or dropped together.
    auto kept = std::count_if(r.headers.begin(), r.headers.end(),
                              [](const HttpHeader& h) { return h.name == "x-api-key" || h.name == "Authorization"; });
    EXPECT_EQ(kept, c.credential_kept ? 2 : 0);
  }
}

TEST(HttpClient, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    std::string url;
    std::string header_name;
    std::string header_value;
  };
  const std::vector<Case> cases = {
      {"file URL", "file:///etc/passwd", "x-h", "v"},
      {"ftp URL", "ftp://127.0.0.1/x", "x-h", "v"},
      {"relative URL", "/chat/completions", "x-h", "v"},
      {"line feed in a header", "http://127.0.0.1:1/x", "x-h", "a\r\nInjected: yes"},
      {"NUL in a header name", "http://127.0.0.1:1/x", std::string("x-h\0Injected", 13), "v"},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = post(c.url);
    request.set_header(c.header_name, c.header_value);
    // check() must reject each request before it is sent, and send must fail on it too.
    EXPECT_TRUE(request.check().has_value());
    auto response = send(client, std::move(request));
    ASSERT_FALSE(response.ok());
  }
}

TEST(HttpClient, ProxiesComeFromTheEnvironmentWhenTheClientIsBuilt) {
  auto& fake = FakeProvider::get();
  // The script is keyed by the full upstream URL, which is how a proxied request arrives; a
  // .invalid host never resolves, so success shows the request went through the proxy.
  fake.script("http://upstream.invalid/p", R"({"body": "via proxy"})");
  setenv("http_proxy", fake.url().c_str(), 1);
  unsetenv("no_proxy");
  unsetenv("NO_PROXY");
  auto proxied = make_client();
  unsetenv("http_proxy");  // read once: the client built above keeps using it
  auto response = send(proxied, post("http://upstream.invalid/p"));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(*read_all(response->body), "via proxy");
  // A proxy receives the absolute URL as the request target.
  EXPECT_EQ(fake.field(0, "path"), "http://upstream.invalid/p");

  // Built after http_proxy was unset, this client connects directly and sends a plain path.
  auto direct = make_client();
  fake.script("/d", R"({"body": "direct"})");
  auto plain = send(direct, post(fake.url("/d")));
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(fake.field(1, "path"), "/d");
}

TEST(HttpClient, AClientToldToIgnoreProxiesGoesDirect) {
  auto& fake = FakeProvider::get();
  fake.script("/m", R"({"body": "direct"})");
  setenv("http_proxy", "http://127.0.0.1:9", 1);  // nothing listens there: a proxied request would fail
  auto created = HttpClient::create(
      HttpClientOptions{.total_timeout = std::chrono::seconds(20), .use_environment_proxies = false});
  unsetenv("http_proxy");
  ASSERT_TRUE(created.ok());
  auto response = send(*created, post(fake.url("/m")));
  ASSERT_TRUE(response.ok()) << response.error().message;
  EXPECT_EQ(*read_all(response->body), "direct");
}

// The User-Agent and Accept-Encoding lines the client adds: its own, unless the request has one, and for the
// codings the very ones curl offers when left to itself.
TEST(HttpClient, TheUserAgentAndCodingsAreTheClientsUnlessTheRequestSetsThem) {
  auto& fake = FakeProvider::get();
  fake.script("/ua", R"({"body": "a", "repeat": -1})");

  // curl on its own, asked to offer every coding it decodes.
  CURL* plain = curl_easy_init();
  const std::string url = fake.url("/ua");
  curl_easy_setopt(plain, CURLOPT_URL, url.c_str());
  // An empty proxy disables proxies for this handle, so plain curl reaches the fake directly.
  curl_easy_setopt(plain, CURLOPT_PROXY, "");
  // An empty string asks curl to offer every coding it can decode; the header it sends is the
  // baseline the client must match.
  curl_easy_setopt(plain, CURLOPT_ACCEPT_ENCODING, "");
  // The callback accepts and discards every byte; returning less than size * n would make curl
  // fail the transfer.
  curl_easy_setopt(plain, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
  ASSERT_EQ(curl_easy_perform(plain), CURLE_OK);
  curl_easy_cleanup(plain);
  // Record 0 is plain curl's request, so the client's requests start at index 1.
  const auto curls_own = fake.field(0, "header/accept-encoding");
  ASSERT_TRUE(curls_own.has_value());

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string user_agent;
    std::string codings;
  };
  const std::vector<Case> cases = {
      {"the client's", {}, std::string(kUserAgent), *curls_own},
      {"the request's agent", {{"User-Agent", "caller/1.0"}}, "caller/1.0", *curls_own},
      {"the request's codings", {{"accept-encoding", "identity"}}, std::string(kUserAgent), "identity"},
      {"both the request's", {{"accept-encoding", "gzip"}, {"user-agent", "c/2"}}, "c/2", "gzip"},
      {"the client's again", {}, std::string(kUserAgent), *curls_own},
  };
  auto client = make_client();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto request = post(url);
    for (const auto& [name, value] : cases[i].headers) request.set_header(name, value);
    ASSERT_TRUE(send(client, std::move(request)).ok());
    const int at = static_cast<int>(i) + 1;
    EXPECT_EQ(fake.field(at, "header/user-agent"), cases[i].user_agent);
    EXPECT_EQ(fake.field(at, "header/accept-encoding"), cases[i].codings);
  }
  // Checks the prefix of the client's own agent string.
  EXPECT_TRUE(kUserAgent.starts_with("norvane/")) << kUserAgent;
}

TEST(RuntimeTime, SaturatingArithmetic) {
  auto now = Clock::now();
  // A deadline within the limit is now plus the span.
  EXPECT_EQ(deadline_after(now, 5s), now + 5s);
  EXPECT_EQ(deadline_after(now, Clock::duration::zero()), now);
  // Any span past kMaxDeadlineAhead, up to the duration's maximum, clamps to now plus that limit
  // instead of overflowing.
  for (auto beyond : {Clock::duration(limits::kMaxDeadlineAhead + 1s), Clock::duration::max()})
    EXPECT_EQ(deadline_after(now, beyond), now + limits::kMaxDeadlineAhead);
  // milliseconds::max cannot be converted into the clock's unit without overflow, so the clamp
  // must happen before the conversion.
  EXPECT_EQ(deadline_after(now, std::chrono::milliseconds::max()), now + limits::kMaxDeadlineAhead)
      << "a span too long for the clock's unit does not wrap on its way there";
  // A span one second under the limit passes through unchanged, so the clamp applies only beyond
  // the limit.
  EXPECT_EQ(deadline_after(now, limits::kMaxDeadlineAhead - 1s), now + limits::kMaxDeadlineAhead - 1s);
  EXPECT_EQ(millis_from_secs(3), 3000ms);
  // 3 seconds becomes 3000 ms, and UINT64_MAX seconds clamps to kMaxDeadlineAhead instead of
  // wrapping.
  EXPECT_EQ(millis_from_secs(UINT64_MAX), limits::kMaxDeadlineAhead);
}

}  // namespace
}  // namespace norvane::runtime
