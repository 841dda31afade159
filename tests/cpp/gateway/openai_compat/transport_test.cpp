// The transport as the chat-completions protocol uses it, against the loopback fake provider.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "../../runtime/fake_provider_process.hpp"
#include "credentials.hpp"
#include "gateway/adapter.hpp"
#include "runtime/runtime.hpp"

namespace norvane::protocol::openai_compat {
namespace {

using norvane::testing::FakeProvider;

// Each test makes its own client from the shared test helper, so no connection state carries from
// one test to the next.
runtime::HttpClient client() { return norvane::testing::test_http_client(); }

// The parsed request is the fixed body the fake later checks byte for byte. A parse failure is
// recorded, but the result is still dereferenced.
CreateChatCompletionRequest request() {
  auto r = CreateChatCompletionRequest::parse(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":1})");
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

// Serializes the request and sends it through the gateway's send path, blocking until headers
// arrive. Success means any HTTP status came back; only connection or build failures are errors.
Result<runtime::HttpResponse> send(const runtime::HttpClient& c, std::string_view base, const Credentials* credential) {
  std::string body;
  CreateChatCompletionRequest::write_json(request(), body);
  // "fakeai" is the provider name that appears in the error messages checked by the Failures test.
  gateway::UpstreamTarget target{&c, base, credential, "fakeai", {}, {}, {}};
  return runtime::block_on(gateway::send(kProtocol, target, std::move(body)));
}

// Trailing slashes on the base are dropped before the protocol path is joined, so "/v1" and
// "/v1//" give the same endpoint.
TEST(ChatCompletionsTransport, Endpoint) {
  EXPECT_EQ(protocol::endpoint("http://h/v1", Descriptor::data.path), "http://h/v1/chat/completions");
  EXPECT_EQ(protocol::endpoint("http://h/v1//", Descriptor::data.path), "http://h/v1/chat/completions");
}

TEST(ChatCompletionsTransport, PostsTheBodyWithTheCredential) {
  auto& fake = FakeProvider::get();
  fake.script("/v1/chat/completions", R"({"status": 500, "body": "{\"error\":{\"message\":\"boom\"}}"})");
  auto c = client();
  auto credential = Credentials::key("sk-test", "fakeai");
  // A base ending in "//" still reaches the scripted "/v1/chat/completions", as the recorded path
  // confirms.
  auto response = send(c, fake.url("/v1//"), &credential);
  ASSERT_TRUE(response.ok()) << response.error().fmt();
  EXPECT_EQ(response->status, 500) << "any status is a successful send";
  EXPECT_EQ(fake.field(0, "method", 5), "POST");
  EXPECT_EQ(fake.field(0, "path"), "/v1/chat/completions");
  EXPECT_EQ(fake.field(0, "header/content-type"), "application/json");
  EXPECT_EQ(fake.field(0, "header/authorization"), "Bearer sk-test");
  EXPECT_EQ(fake.field(0, "body"), R"({"model":"m","messages":[{"role":"user","content":"hi"}],"seed":1})");
  auto body = runtime::block_on(response->body.read_all());
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(*body, R"({"error":{"message":"boom"}})") << "the body is left unread for the caller";
}

// An empty base path puts the endpoint at "/chat/completions", which is why that path is scripted
// here.
TEST(ChatCompletionsTransport, NoCredentialSendsNoCredentialHeader) {
  auto& fake = FakeProvider::get();
  fake.script("/chat/completions", R"({"body": "{}"})");
  auto c = client();
  auto response = send(c, fake.url(""), nullptr);
  ASSERT_TRUE(response.ok()) << response.error().fmt();
  EXPECT_EQ(fake.field(0, "path", 5), "/chat/completions");
  EXPECT_FALSE(fake.field(0, "header/authorization"));
  EXPECT_FALSE(fake.field(0, "header/x-api-key"));
}

TEST(ChatCompletionsTransport, Failures) {
  // Connecting to a closed loopback port is refused, which must come back as a Network error.
  const std::uint16_t closed = norvane::testing::closed_loopback_port();
  auto c = client();

  auto refused = send(c, "http://127.0.0.1:" + std::to_string(closed), nullptr);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Network);
  EXPECT_TRUE(refused.error().fmt().starts_with("network error talking to fakeai: ")) << refused.error().fmt();

  // An ftp URL fails before anything is sent, so it is an Internal error rather than a Network
  // one.
  auto unbuildable = send(c, "ftp://example.com", nullptr);
  ASSERT_FALSE(unbuildable.ok());
  EXPECT_EQ(unbuildable.error().kind(), ErrorKind::Internal);
  EXPECT_TRUE(unbuildable.error().fmt().starts_with("internal error: could not build the fakeai request: "))
      << unbuildable.error().fmt();
}

}  // namespace
}  // namespace norvane::protocol::openai_compat
