#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/secret_scan.hpp"
#include "roster/credentials.hpp"
#include "gateway/anthropic/errors.hpp"
#include "gateway/openai_compat/errors.hpp"

namespace norvane {
namespace {

using gateway::anthropic::read_anthropic_error;
using gateway::openai_compat::read_openai_compat_error;

enum class Protocol { OpenAiCompat, Anthropic };

TEST(UpstreamErrors, Classification) {
  struct Case {
    const char* name;
    std::string_view provider;
    Protocol protocol;
    std::uint16_t status;
    std::string body;
    std::optional<std::uint64_t> retry_after;
    std::optional<std::string> request_id;
    // expected
    ErrorKind kind;
    std::optional<std::string> type, code;
    std::string message;
    std::optional<std::string> expected_request_id;
  };
  const auto O = Protocol::OpenAiCompat;
  const auto A = Protocol::Anthropic;
  auto err = [](std::string inner) { return R"({"error":{)" + inner + "}}"; };
  const std::string html = "<html><body>Bad Gateway</body></html>";
  const std::string huge(300000, 'z');
  const std::vector<Case> cases = {
      {"code wins over status", "openai", O, 429, err(R"("code":"insufficient_quota","message":"pay up")"), 12, "r1",
       ErrorKind::InsufficientQuota, std::nullopt, "insufficient_quota", "pay up", "r1"},
      {"context length by code", "openai", O, 400,
       err(R"("code":"context_length_exceeded","type":"invalid_request_error","message":"too long")"), {}, {},
       ErrorKind::ContextLengthExceeded, "invalid_request_error", "context_length_exceeded", "too long", {}},
      {"unknown code, then the type", "openai", O, 400, err(R"("code":"odd","type":"invalid_request_error","message":"m")"),
       {}, {}, ErrorKind::UpstreamBadRequest, "invalid_request_error", "odd", "m", {}},
      {"status before type", "openai", O, 503, err(R"("type":"invalid_request_error","message":"m")"), {}, {},
       ErrorKind::Overloaded, "invalid_request_error", std::nullopt, "m", {}},
      {"type alone", "openai", O, 418, err(R"("type":"not_found_error","message":"m")"), {}, {},
       ErrorKind::UpstreamModelNotFound, "not_found_error", std::nullopt, "m", {}},
      {"HTML 500", "openai", O, 500, html, {}, {}, ErrorKind::UpstreamServerError, {}, {}, html, {}},
      {"HTML 502", "openai", O, 502, html, {}, {}, ErrorKind::UpstreamServerError, {}, {}, html, {}},
      {"unparsable 418", "openai", O, 418, "nope", {}, {}, ErrorKind::UpstreamOther, {}, {}, "nope", {}},
      {"422 falls back to bad request", "openai", O, 422, "{}", {}, {}, ErrorKind::UpstreamBadRequest, {}, {}, "{}", {}},
      {"422 of type api_error", "openai", O, 422, err(R"("type":"api_error","message":"m")"), {}, {},
       ErrorKind::UpstreamServerError, "api_error", {}, "m", {}},
      {"409 invalid request", "openai", O, 409, err(R"("type":"invalid_request_error","message":"m")"), {}, {},
       ErrorKind::UpstreamBadRequest, "invalid_request_error", {}, "m", {}},
      {"409 without a type", "openai", O, 409, "{}", {}, {}, ErrorKind::UpstreamOther, {}, {}, "{}", {}},
      {"503 unparsable", "openai", O, 503, "x", {}, {}, ErrorKind::Overloaded, {}, {}, "x", {}},
      {"504 unparsable", "openai", O, 504, "x", {}, {}, ErrorKind::UpstreamServerError, {}, {}, "x", {}},
      {"error as a plain string", "openai", O, 400, R"({"error":"bad thing"})", {}, {}, ErrorKind::UpstreamBadRequest,
       {}, {}, R"({"error":"bad thing"})", {}},
      {"numeric code is no code", "openai", O, 429, err(R"("code":429,"message":"slow down")"), {}, {},
       ErrorKind::RateLimited, {}, {}, "slow down", {}},
      {"non-string message gives the body", "openai", O, 401, err(R"("message":{"x":1})"), {}, {},
       ErrorKind::UpstreamAuthentication, {}, {}, err(R"("message":{"x":1})"), {}},
      {"trailing text is not JSON", "openai", O, 400, err(R"("code":"content_filter","message":"m")") + " x", {}, {},
       ErrorKind::UpstreamBadRequest, {}, {}, err(R"("code":"content_filter","message":"m")") + " x", {}},
      {"JSON that is not an object", "openai", O, 403, "[1,2]", {}, {}, ErrorKind::UpstreamPermission, {}, {}, "[1,2]", {}},
      {"deepseek 402", "deepseek", O, 402, "{}", {}, {}, ErrorKind::InsufficientQuota, {}, {}, "{}", {}},
      {"other provider 402", "openai", O, 402, "{}", {}, {}, ErrorKind::UpstreamOther, {}, {}, "{}", {}},
      {"opencode credits", "opencode", O, 400, err(R"("type":"CreditsError","message":"m")"), {}, {},
       ErrorKind::InsufficientQuota, "CreditsError", {}, "m", {}},
      {"opencode hook comes after the code", "opencode", O, 400,
       err(R"("type":"CreditsError","code":"model_not_found","message":"m")"), {}, {},
       ErrorKind::UpstreamModelNotFound, "CreditsError", "model_not_found", "m", {}},
      {"huge body kept whole", "openai", O, 500, huge, {}, {}, ErrorKind::UpstreamServerError, {}, {}, huge, {}},
      {"anthropic 529", "anthropic", A, 529, err(R"("type":"overloaded_error","message":"busy")"), 3, {},
       ErrorKind::Overloaded, "overloaded_error", {}, "busy", {}},
      {"anthropic request too large", "anthropic", A, 400, err(R"("type":"request_too_large","message":"m")"), {}, {},
       ErrorKind::ContextLengthExceeded, "request_too_large", {}, "m", {}},
      {"anthropic has no code", "anthropic", A, 400,
       err(R"("type":"invalid_request_error","code":"insufficient_quota","message":"m")"), {}, {},
       ErrorKind::UpstreamBadRequest, "invalid_request_error", {}, "m", {}},
      {"anthropic body request id", "anthropic", A, 404,
       R"({"type":"error","error":{"type":"not_found_error","message":"m"},"request_id":"req_b"})", {}, {},
       ErrorKind::UpstreamModelNotFound, "not_found_error", {}, "m", "req_b"},
      {"anthropic header id wins, even empty", "anthropic", A, 500,
       R"({"error":{"type":"api_error","message":"m"},"request_id":"req_b"})", {}, "",
       ErrorKind::UpstreamServerError, "api_error", {}, "m", ""},
      {"anthropic stream error event", "anthropic", A, 200, R"({"type":"error","error":{"type":"mystery","message":"m"}})",
       {}, {}, ErrorKind::UpstreamOther, "mystery", {}, "m", {}},
      {"anthropic 402", "anthropic", A, 402, "x", {}, {}, ErrorKind::InsufficientQuota, {}, {}, "x", {}},
      {"anthropic 409 invalid request", "anthropic", A, 409, err(R"("type":"invalid_request_error","message":"m")"), {},
       {}, ErrorKind::UpstreamBadRequest, "invalid_request_error", {}, "m", {}},
      {"anthropic 409 without a type", "anthropic", A, 409, "{}", {}, {}, ErrorKind::UpstreamOther, {}, {}, "{}", {}},
      {"anthropic 422 without a type", "anthropic", A, 422, "{}", {}, {}, ErrorKind::UpstreamBadRequest, {}, {}, "{}",
       {}},
      {"anthropic 413", "anthropic", A, 413, "{}", {}, {}, ErrorKind::ContextLengthExceeded, {}, {}, "{}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error e = c.protocol == O ? read_openai_compat_error(c.provider, c.status, c.body, c.retry_after, c.request_id)
                              : read_anthropic_error(c.provider, c.status, c.body, c.retry_after, c.request_id);
    EXPECT_EQ(e.kind(), c.kind);
    const UpstreamDetails* d = e.upstream();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->provider, c.provider);
    EXPECT_EQ(d->provider.data(), c.provider.data()) << "the interned name is shared, not copied";
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->code, c.code);
    EXPECT_EQ(d->message, c.message);
    EXPECT_EQ(d->retry_after_secs, c.retry_after);
    EXPECT_EQ(d->request_id, c.expected_request_id);
  }
}

class EchoedCredentials : public testing::SecretScanTest {};

// Upstreams that echo the request's headers into their error replies: while the credential lives its key is
// held, so no text made of the error shows it, and the rest of what the upstream said is kept.
TEST_F(EchoedCredentials, AreReplacedInEveryTextMadeOfTheBody) {
  const std::string openai_key = secret("sk-proj-4fT9qLmZ2xWv8RbNc1YdKe7HsJ0uAo3G");
  const std::string anthropic_key = secret("sk-ant-api03-Zq8mR2vX9tL4wN7pK1sB6yH3cF0dJ5gA");
  const Credentials openai = Credentials::key(openai_key, "openai");
  const Credentials anthropic = Credentials::key(anthropic_key, "anthropic");
  struct Case {
    const char* name;
    Protocol protocol;
    const Credentials* credentials;
    std::uint16_t status;
    std::string body;  // "{key}" stands for the credential's secret
    ErrorKind kind;
    std::string message;  // the error's message as its text shows it, the secret replaced
  };
  const std::string echo_json =
      R"({"error":{"message":"bad key: {\"authorization\": \"Bearer {key}\"}"}})";
  const std::string anthropic_json =
      R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key: {key}"}})";
  const Case cases[] = {
      {"bearer in error.message, 401", Protocol::OpenAiCompat, &openai, 401, echo_json,
       ErrorKind::UpstreamAuthentication, R"(bad key: {"authorization": "Bearer [REDACTED]"})"},
      {"bearer in error.message, 500", Protocol::OpenAiCompat, &openai, 500, echo_json,
       ErrorKind::UpstreamServerError, R"(bad key: {"authorization": "Bearer [REDACTED]"})"},
      {"bearer in a plain-text 502, twice", Protocol::OpenAiCompat, &openai, 502,
       "upstream said no\r\nAuthorization: Bearer {key}\r\nX-Retry: Bearer {key}", ErrorKind::UpstreamServerError,
       "upstream said no\r\nAuthorization: Bearer [REDACTED]\r\nX-Retry: Bearer [REDACTED]"},
      {"x-api-key in error.message, 401", Protocol::Anthropic, &anthropic, 401, anthropic_json,
       ErrorKind::UpstreamAuthentication, "invalid x-api-key: [REDACTED]"},
      {"x-api-key in a plain-text 500", Protocol::Anthropic, &anthropic, 500, "x-api-key: {key}",
       ErrorKind::UpstreamServerError, "x-api-key: [REDACTED]"},
      {"x-api-key in a JSON body kept whole", Protocol::Anthropic, &anthropic, 529,
       R"({"detail":"busy","echo":{"x-api-key":"{key}"}})", ErrorKind::Overloaded,
       R"({"detail":"busy","echo":{"x-api-key":"[REDACTED]"}})"},
      {"a body without the key is untouched", Protocol::OpenAiCompat, &openai, 500, "sk-proj-4fT9 only a prefix",
       ErrorKind::UpstreamServerError, "sk-proj-4fT9 only a prefix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string& key = c.credentials->as_key()->secret;
    std::string body = c.body;
    for (std::size_t at; (at = body.find("{key}")) != std::string::npos;) body.replace(at, 5, key);
    Error e = c.protocol == Protocol::OpenAiCompat
                  ? read_openai_compat_error("p", c.status, body, std::nullopt, std::nullopt)
                  : read_anthropic_error("p", c.status, body, std::nullopt, std::nullopt);
    seen(e);
    EXPECT_EQ(e.kind(), c.kind) << "classification reads the body as the upstream wrote it";
    EXPECT_EQ(e.fmt(), "p returned HTTP " + std::to_string(c.status) + ": " + c.message);
  }
}

TEST_F(EchoedCredentials, TypeCodeAndRequestIdAreClearedToo) {
  const std::string key = secret("sk-echoed-in-every-field-1234");
  const Credentials credentials = Credentials::key(key, "openai");
  const std::string body = R"({"error":{"message":"m","type":")" + key + R"(","code":")" + key + R"("}})";
  Error openai = read_openai_compat_error("p", 418, body, std::nullopt, std::nullopt);
  seen(openai);
  OpenAiError shown = to_openai_error(openai);
  EXPECT_EQ(shown.type, "[REDACTED]");
  EXPECT_EQ(shown.code, "[REDACTED]");

  const std::string with_id = R"({"error":{"type":"api_error","message":"m"},"request_id":"req-)" + key + R"("})";
  Error anthropic = read_anthropic_error("p", 500, with_id, std::nullopt, std::nullopt);
  seen(anthropic);
  EXPECT_EQ(to_openai_error(anthropic).headers.at("x-request-id"), "req-[REDACTED]");
}

}  // namespace
}  // namespace norvane
