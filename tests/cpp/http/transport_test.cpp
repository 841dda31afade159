// The transport as each protocol uses it (the descriptor's path and headers, the credential's header, what
// fails how), against the loopback fake provider, and a messages stream read over a real exchange.
#include "http/transport.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "gateway/adapter.hpp"
#include "http/runtime/runtime.hpp"
#include "protocol/anthropic/messages/messages_request.hpp"
#include "roster/credentials.hpp"
#include "support/fake_provider_process.hpp"
#include "support/gateway_stream.hpp"

namespace norvane::protocol::openai_compat {
namespace {

using norvane::testing::FakeProvider;

// Each test makes its own client from the shared test helper.
runtime::HttpClient client() { return norvane::testing::test_http_client(); }

CreateChatCompletionRequest request() {
  // The extra "seed" field must come through into the posted body unchanged, as the body check
  // below compares byte for byte.
  auto r = CreateChatCompletionRequest::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":1})");
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Serializes the request and wraps an optional credential for the call; block_on waits for the
// async send to finish, so `sent` and `call`, which the target points into, outlive it.
Result<runtime::HttpResponse> send(const runtime::HttpClient& c, std::string_view base, const Credentials* credential) {
  std::string body;
  CreateChatCompletionRequest::write_json(request(), body);
  std::vector<secrets::Hold> sent;
  std::optional<CallCredential> call;
  // With no credential, call stays empty and the target gets a null credential pointer.
  if (credential) call.emplace(*credential, sent);
  // The provider name "fakeai" is what the error messages in Failures name.
  gateway::UpstreamTarget target{&c, base, call ? &*call : nullptr, "fakeai", {}, {}, {}};
  return runtime::block_on(gateway::send(kProtocol, target, std::move(body)));
}

TEST(ChatCompletionsTransport, Endpoint) {
  EXPECT_EQ(norvane::endpoint("http://h/v1", Descriptor::data.path), "http://h/v1/chat/completions");
  EXPECT_EQ(norvane::endpoint("http://h/v1//", Descriptor::data.path), "http://h/v1/chat/completions");
}

TEST(ChatCompletionsTransport, PostsTheBodyWithTheCredential) {
  auto& fake = FakeProvider::get();
  // A scripted 500 shows that the transport does not judge the status.
  fake.script("/v1/chat/completions", R"({"status": 500, "body": "{\"error\":{\"message\":\"boom\"}}"})");
  auto c = client();
  auto credential = Credentials::key("sk-test", "fakeai");
  // The base ends in "/v1//", and the recorded path below shows that the collapsed endpoint is
  // what goes on the wire.
  auto response = send(c, fake.url("/v1//"), &credential);
  ASSERT_TRUE(response.ok()) << response.error().fmt();
  EXPECT_EQ(response->status, 500) << "any status is a successful send";
  EXPECT_EQ(fake.field(0, "method", 5), "POST");
  EXPECT_EQ(fake.field(0, "path"), "/v1/chat/completions");
  EXPECT_EQ(fake.field(0, "header/content-type"), "application/json");
  // A key credential for this protocol travels as a Bearer authorization header.
  EXPECT_EQ(fake.field(0, "header/authorization"), "Bearer sk-test");
  EXPECT_EQ(fake.field(0, "body"), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":1})");
  // The body is only read here, after send has returned, so send hands back the response before
  // consuming the body.
  auto body = runtime::block_on(response->body.read_all());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"error":{"message":"boom"}})") << "the body is left unread for the caller";
}

TEST(ChatCompletionsTransport, NoCredentialSendsNoCredentialHeader) {
  auto& fake = FakeProvider::get();
  fake.script("/chat/completions", R"({"body": "{}"})");
  auto c = client();
  // An empty base leaves just the descriptor path, "/chat/completions".
  auto response = send(c, fake.url(""), nullptr);
  ASSERT_TRUE(response.ok()) << response.error().fmt();
  EXPECT_EQ(fake.field(0, "path", 5), "/chat/completions");
  // Neither credential header is present, this protocol's own or the key header the other protocol
  // uses.
  EXPECT_FALSE(fake.field(0, "header/authorization"));
  EXPECT_FALSE(fake.field(0, "header/x-api-key"));
}

TEST(ChatCompletionsTransport, Failures) {
  // A loopback port with nothing listening, so the connection is refused.
  const std::uint16_t closed = norvane::testing::closed_loopback_port();
  auto c = client();

  auto refused = send(c, "http://127.0.0.1:" + std::to_string(closed), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  // A refused connection maps to Network, and the message names the target's provider.
  EXPECT_TRUE(refused.error().fmt().starts_with("network error talking to fakeai: ")) << refused.error().fmt();

  // An unsupported scheme fails while the request is built, before any connection, and maps to
  // Internal instead of Network.
  auto unbuildable = send(c, "ftp://example.com", nullptr);
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(unbuildable.error().fmt().starts_with("internal error: could not build the fakeai request: "))
      << unbuildable.error().fmt();
}

}  // namespace
}  // namespace norvane::protocol::openai_compat

namespace norvane::protocol::anthropic {
namespace {

using norvane::testing::FakeProvider;

runtime::HttpClient client() { return norvane::testing::test_http_client(); }

// stream is set only when asked for, so the plain request's body has no "stream" key at all
// (compare the two body checks).
MessagesRequest request(bool stream = false) {
  MessagesRequest r;
  r.model = "claude-x";
  r.messages.push_back(RequestMessage{"user", MessageContent{std::string("hi")}, {}});
  r.max_tokens = 16;
  if (stream) r.stream = true;
  return r;
}

// The provider is a parameter here because the credential header depends on it.
Result<runtime::HttpResponse> send(const runtime::HttpClient& c, std::string_view base, const Credentials* credential,
                                   std::string_view provider, const MessagesRequest& body) {
  std::vector<secrets::Hold> sent;
  std::optional<CallCredential> call;
  if (credential) call.emplace(*credential, sent);
  gateway::UpstreamTarget target{&c, base, call ? &*call : nullptr, provider, {}, {}, {}};
  return runtime::block_on(gateway::send(kProtocol, target, MessagesRequest::write_json(body)));
}

TEST(MessagesTransport, Endpoint) {
  EXPECT_EQ(norvane::endpoint("https://h/v1", Descriptor::data.path), "https://h/v1/messages");
  EXPECT_EQ(norvane::endpoint("https://h/v1///", Descriptor::data.path), "https://h/v1/messages");
}

TEST(MessagesTransport, PostsTheBodyWithVersionAndCredential) {
  struct Case {
    const char* provider;
    const char* header;
    const char* value;
  };
  // The same key under two provider names: the first name gets an x-api-key header, the other a
  // Bearer authorization header.
  const Case cases[] = {{"anthropic", "x-api-key", "sk-ant"}, {"relay", "authorization", "Bearer sk-ant"}};
  auto c = client();
  const auto body = request();
  for (const Case& k : cases) {
    auto& fake = FakeProvider::get();
    // Each iteration scripts the route again before sending and then inspects request 0.
    fake.script("/v1/messages", R"({"status": 401, "body": "{\"type\":\"error\"}"})");
    auto credential = Credentials::key("sk-ant", k.provider);
    auto response = send(c, fake.url("/v1/"), &credential, k.provider, body);
    ASSERT_TRUE(response.ok()) << response.error().fmt();
    EXPECT_EQ(response->status, 401) << "any status is a successful send";
    EXPECT_EQ(fake.field(0, "method", 5), "POST");
    EXPECT_EQ(fake.field(0, "path"), "/v1/messages");
    // The version header is sent for both provider names, unlike the credential header.
    EXPECT_EQ(fake.field(0, "header/anthropic-version"), "2023-06-01");
    EXPECT_EQ(fake.field(0, "header/content-type"), "application/json");
    EXPECT_EQ(fake.field(0, "header/" + std::string(k.header)), k.value) << k.provider;
    EXPECT_EQ(fake.field(0, "body"), R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}],"max_tokens":16})");
    auto rest = runtime::block_on(response->body.read_all());
    ASSERT_TRUE(rest.ok());
    // As in the other protocol, a 401 is still a successful send, and its body waits for the
    // caller.
    EXPECT_EQ(*rest, R"({"type":"error"})") << "the body is left for the caller";
  }
}

TEST(MessagesTransport, Failures) {
  const std::uint16_t closed = norvane::testing::closed_loopback_port();
  auto c = client();
  const auto body = request();

  auto refused = send(c, "http://127.0.0.1:" + std::to_string(closed), nullptr, "anthropic", body);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(refused.error().fmt().starts_with("network error talking to anthropic: ")) << refused.error().fmt();

  // A file URL is refused at build time too, with the provider-named Internal message.
  auto unbuildable = send(c, "file:///etc", nullptr, "anthropic", body);
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(unbuildable.error().fmt().starts_with("internal error: could not build the anthropic request: "))
      << unbuildable.error().fmt();
}

// Labels a chunk for comparison: "usage" for a chunk with no choices that carries usage, "text:"
// plus the text when the first fragment of the first choice is text, otherwise "chunk".
std::string describe(const gateway::GatewayChunk& chunk) {
  const auto& choices = chunk.choices;
  if (choices.empty()) return chunk.usage ? "usage" : "chunk";
  const auto& fragments = choices[0].delta.fragments;
  const auto* text = fragments.empty() ? nullptr : fragments[0].get<gateway::DeltaFragment::Text>();
  return text ? "text:" + text->text : "chunk";
}

// Wraps the body in a pump through the test helper. The messages below show that stall is a limit
// in seconds on waiting for a chunk, and include_usage decides whether a usage chunk is produced.
std::shared_ptr<SsePump> open_stream(runtime::HttpBody body, bool include_usage, std::optional<std::uint64_t> stall) {
  return gateway::testing::describing_pump(protocol::anthropic::kProtocol, std::move(body), "anthropic", describe,
                                           include_usage, stall);
}

// Blocks for one item; a failure becomes "error:" plus its formatted message, and any other item
// is labelled by describe_item, which gives "end" when the stream is over.
std::string next(const std::shared_ptr<SsePump>& stream) {
  auto item = runtime::block_on(stream->next());
  if (!item.ok()) return "error:" + item.error().fmt();
  return gateway::testing::describe_item(item);
}

TEST(MessagesTransport, StreamsOverTheWire) {
  auto& fake = FakeProvider::get();
  // Four events plus a comment. The expected labels show that the comment yields nothing, and that
  // with include_usage set a usage-only chunk comes out before "end".
  fake.script("/messages", R"({"sse": [
      {"event": "message_start", "data": "{\"type\":\"message_start\",\"message\":{\"id\":\"m\",\"type\":\"message\",\"role\":\"assistant\",\"content\":[],\"model\":\"c\",\"stop_reason\":null,\"stop_sequence\":null,\"usage\":{\"input_tokens\":1,\"output_tokens\":0}}}"},
      {"event": "content_block_delta", "data": "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"hi\"}}"},
      {"comment": "keep-alive"},
      {"event": "message_delta", "data": "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},\"usage\":{\"output_tokens\":1}}"},
      {"event": "message_stop", "data": "{\"type\":\"message_stop\"}"}]})");
  // This route sends one ping event and then goes silent without closing.
  fake.script("/stall/messages", R"({"sse": ["{\"type\":\"ping\"}"], "pieces": [{"stall": true}]})");
  auto c = client();

  auto response = send(c, fake.url(""), nullptr, "anthropic", request(true));
  ASSERT_TRUE(response.ok()) << response.error().fmt();
  EXPECT_EQ(fake.field(0, "body"),
            R"({"model":"claude-x","messages":[{"role":"user","content":"hi"}],"max_tokens":16,"stream":true})");
  // A limit of 10 is not reached while reading the scripted events.
  auto stream = open_stream(std::move(response->body), true, 10);
  std::vector<std::string> seen;
  for (int i = 0; i < 5; ++i) seen.push_back(next(stream));
  EXPECT_EQ(seen, (std::vector<std::string>{"chunk", "text:hi", "chunk", "usage", "end"}));

  auto stalled = send(c, fake.url("/stall"), nullptr, "anthropic", request(true));
  ASSERT_TRUE(stalled.ok()) << stalled.error().fmt();
  auto quiet = open_stream(std::move(stalled->body), false, 0);
  // With a limit of 0, the first wait that finds nothing ready fails at once.
  EXPECT_EQ(next(quiet), "error:anthropic sent nothing for 0s") << "a limit of 0 stalls as soon as nothing is ready";
  // After a stall error the pump reports the end and reads no further.
  EXPECT_EQ(next(quiet), "end");

  fake.script("/stall/messages", R"({"sse": ["{\"type\":\"ping\"}"], "pieces": [{"stall": true}]})");
  auto slow = send(c, fake.url("/stall"), nullptr, "anthropic", request(true));
  ASSERT_TRUE(slow.ok()) << slow.error().fmt();
  auto waiting = open_stream(std::move(slow->body), false, 1);
  // The ping produces no chunk, so it does not satisfy the wait; the one-second silence after it
  // is what fails.
  EXPECT_EQ(next(waiting), "error:anthropic sent nothing for 1s") << "a ping is no chunk; the silence after it stalls";
  EXPECT_EQ(next(waiting), "end");
}

}  // namespace
}  // namespace norvane::protocol::anthropic
