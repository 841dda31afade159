/*
 * Tests the error type: each kind's numeric value, its display text from fmt, and its rendering by
 * openai_error_json as a body with class, status, headers and an error object. Helpers build
 * upstream details with a fixed provider and message, attempt lists of a chosen length, and the
 * expected JSON, so each case spells out only the fields that differ. Further tests cover
 * redaction of secrets the process holds, the order of response headers, escaping of message text
 * and the quoting of candidate names in the exhausted-candidates text.
 */
#include "errors/error.hpp"

#include "base/secrets.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace norvane {
namespace {

// Every upstream-derived error built from this reads "acme returned HTTP <status>: upstream says
// no"; code and type stay absent unless given, which the cases expecting a null code rely on.
std::unique_ptr<UpstreamDetails> details(std::uint16_t status, std::optional<std::string> code = std::nullopt,
                                         std::optional<std::string> type = std::nullopt) {
  auto d = std::make_unique<UpstreamDetails>();
  d->message = "upstream says no";
  d->provider = "acme";
  d->status = status;
  d->code = std::move(code);
  d->type = std::move(type);
  return d;
}

// Each attempt gets a distinct name m0, m1 and so on, plus an internal error; only the count shows
// in the texts checked here.
std::vector<Attempt> attempts(std::size_t n) {
  std::vector<Attempt> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(Attempt{"m" + std::to_string(i), std::make_unique<Error>(Error::internal("x"))});
  return out;
}

// One row of the kind table: make builds the error, kind and text are the expected kind and fmt
// output, and json is the whole expected openai_error_json output.
struct KindCase {
  std::string name;
  std::function<Error()> make;
  ErrorKind kind;
  std::string text;
  std::string json;
};

// Lets gtest name a failing parameter by its case name instead of printing the struct's raw bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class ErrorKindTest : public ::testing::TestWithParam<KindCase> {};

// Each kind: its number, its display text, and the whole OpenAiError JSON (class, status, type, code).
TEST_P(ErrorKindTest, NumberTextAndJson) {
  // Text and JSON are compared whole, so any change in wording, field order or escaping fails the
  // case.
  const KindCase& c = GetParam();
  Error e = c.make();
  EXPECT_EQ(e.kind(), c.kind);
  EXPECT_EQ(e.fmt(), c.text);
  EXPECT_EQ(openai_error_json(e), c.json);
}

// Fields come out in a fixed order. status and code are pasted in raw, so callers pass null or a
// quoted string. message is pasted unescaped, so callers pass text already escaped for JSON, as
// the CandidatesExhausted case does with its quotes. headers defaults to an empty object.
std::string body(std::string cls, std::string status, std::string message, std::string type, std::string code,
                 std::string headers = "{}") {
  return R"({"class":")" + cls + R"(","status":)" + status + R"(,"headers":)" + headers +
         R"(,"error":{"message":")" + message + R"(","type":")" + type + R"(","param":null,"code":)" + code + "}}";
}

// Worked mappings: Overloaded at 529 becomes 503, and UpstreamBadRequest at 422 reports 400 while
// its text keeps 422. UpstreamServerError keeps a status below 500 with that status's class, and
// 402 gets class api_status and type api_error. ContextLengthExceeded replaces the upstream code
// with its own, while UpstreamOther passes code and type through, empty ones staying empty.
// Network has a null status. The generator returns each case name, which gtest requires to hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ErrorKindTest,
    ::testing::Values(
        KindCase{"InvalidInput", [] { return Error::invalid_input("bad"); }, ErrorKind::InvalidInput,
                 "invalid input: bad",
                 body("bad_request", "400", "invalid input: bad", "invalid_request_error", R"("invalid_request")")},
        KindCase{"UnknownModel", [] { return Error(Error::UnknownModel{"x/y"}); }, ErrorKind::UnknownModel,
                 "invalid model string 'x/y': no registered model spec",
                 body("bad_request", "400", "invalid model string 'x/y': no registered model spec",
                      "invalid_request_error", R"("invalid_request")")},
        KindCase{"MissingApiKeyWithVariable", [] { return Error(Error::MissingApiKey{"openai", "OPENAI_API_KEY"}); },
                 ErrorKind::MissingApiKey, "missing API key for openai: set the OPENAI_API_KEY environment variable",
                 body("authentication", "401",
                      "missing API key for openai: set the OPENAI_API_KEY environment variable",
                      "invalid_request_error", R"("invalid_api_key")")},
        KindCase{"MissingApiKeyWithoutVariable", [] { return Error(Error::MissingApiKey{"local", std::nullopt}); },
                 ErrorKind::MissingApiKey,
                 "missing API key for local: its registry entry names no environment variable to read one from, "
                 "so declare it under `providers` with an `api_key` instead",
                 body("authentication", "401",
                      "missing API key for local: its registry entry names no environment variable to read one "
                      "from, so declare it under `providers` with an `api_key` instead",
                      "invalid_request_error", R"("invalid_api_key")")},
        KindCase{"CredentialResolution", [] { return Error(Error::CredentialResolution{"vertex", "no adc"}); },
                 ErrorKind::CredentialResolution, "could not resolve credentials for vertex: no adc",
                 body("authentication", "401", "could not resolve credentials for vertex: no adc",
                      "invalid_request_error", R"("credential_resolution_failed")")},
        KindCase{"ProviderNotDeclared", [] { return Error(Error::ProviderNotDeclared{"kimi", "kimi/k3"}); },
                 ErrorKind::ProviderNotDeclared,
                 "kimi is not declared on this client: add it to `providers` in the client configuration, or "
                 "route kimi/k3 to a provider that is",
                 body("bad_request", "400",
                      "kimi is not declared on this client: add it to `providers` in the client configuration, "
                      "or route kimi/k3 to a provider that is",
                      "invalid_request_error", R"("provider_not_declared")")},
        KindCase{"Network", [] { return Error(Error::Network{"openai", "Connection refused"}); },
                 ErrorKind::Network, "network error talking to openai: Connection refused",
                 body("api_connection", "null", "network error talking to openai: Connection refused",
                      "api_connection_error", R"("connection_error")")},
        KindCase{"Decode", [] { return Error(Error::Decode{"openai", "expected value"}); }, ErrorKind::Decode,
                 "could not decode openai response: expected value",
                 body("internal_server", "502", "could not decode openai response: expected value", "api_error",
                      R"("decode_error")")},
        KindCase{"StreamTruncated", [] { return Error(Error::StreamTruncated{"openai"}); },
                 ErrorKind::StreamTruncated, "openai ended the stream before it was complete",
                 body("internal_server", "502", "openai ended the stream before it was complete", "api_error",
                      R"("stream_truncated")")},
        KindCase{"StreamStalled", [] { return Error(Error::StreamStalled{"openai", 30}); },
                 ErrorKind::StreamStalled, "openai sent nothing for 30s",
                 body("internal_server", "504", "openai sent nothing for 30s", "api_error", R"("stream_stalled")")},
        KindCase{"NotImplemented", [] { return Error::not_implemented("cache hints on the openai_compat renderer"); },
                 ErrorKind::NotImplemented, "not implemented: cache hints on the openai_compat renderer",
                 body("internal_server", "501", "not implemented: cache hints on the openai_compat renderer",
                      "api_error", R"("not_implemented")")},
        KindCase{"Internal", [] { return Error::internal("boom"); }, ErrorKind::Internal, "internal error: boom",
                 body("internal_server", "500", "internal error: boom", "server_error", R"("internal_error")")},
        KindCase{"InvalidRoster", [] { return Error::invalid_roster("specs.yaml: x"); }, ErrorKind::InvalidRoster,
                 "could not load the model roster: specs.yaml: x",
                 body("internal_server", "500", "could not load the model roster: specs.yaml: x", "server_error",
                      R"("invalid_roster")")},
        KindCase{"RateLimited", [] { return rate_limited(details(429)); }, ErrorKind::RateLimited,
                 "acme returned HTTP 429: upstream says no",
                 body("rate_limit", "429", "acme returned HTTP 429: upstream says no", "rate_limit_error",
                      R"("rate_limit_exceeded")")},
        KindCase{"InsufficientQuota", [] { return insufficient_quota(details(429)); }, ErrorKind::InsufficientQuota,
                 "acme returned HTTP 429: upstream says no",
                 body("rate_limit", "429", "acme returned HTTP 429: upstream says no", "insufficient_quota",
                      R"("insufficient_quota")")},
        KindCase{"Overloaded", [] { return overloaded(details(529)); }, ErrorKind::Overloaded,
                 "acme returned HTTP 529: upstream says no",
                 body("internal_server", "503", "acme returned HTTP 529: upstream says no", "server_error",
                      R"("server_error")")},
        KindCase{"UpstreamServerErrorKeepsStatusAndCode", [] { return upstream_server_error(details(502, "bad_gw")); },
                 ErrorKind::UpstreamServerError, "acme returned HTTP 502: upstream says no",
                 body("internal_server", "502", "acme returned HTTP 502: upstream says no", "server_error",
                      R"("bad_gw")")},
        // An upstream's api_error under a status below 500 keeps that status, and the class that goes with it.
        KindCase{"UpstreamServerErrorUnder422",
                 [] { return upstream_server_error(details(422, std::nullopt, "api_error")); },
                 ErrorKind::UpstreamServerError, "acme returned HTTP 422: upstream says no",
                 body("unprocessable_entity", "422", "acme returned HTTP 422: upstream says no", "server_error",
                      "null")},
        KindCase{"ContextLengthExceeded", [] { return context_length_exceeded(details(400, "ignored")); },
                 ErrorKind::ContextLengthExceeded, "acme returned HTTP 400: upstream says no",
                 body("bad_request", "400", "acme returned HTTP 400: upstream says no", "invalid_request_error",
                      R"("context_length_exceeded")")},
        KindCase{"ContentFiltered", [] { return content_filtered(details(400)); }, ErrorKind::ContentFiltered,
                 "acme returned HTTP 400: upstream says no",
                 body("bad_request", "400", "acme returned HTTP 400: upstream says no", "invalid_request_error",
                      R"("content_filter")")},
        KindCase{"UpstreamAuthentication", [] { return upstream_authentication(details(401)); },
                 ErrorKind::UpstreamAuthentication, "acme returned HTTP 401: upstream says no",
                 body("authentication", "401", "acme returned HTTP 401: upstream says no", "invalid_request_error",
                      R"("invalid_api_key")")},
        KindCase{"UpstreamPermissionWithoutCode", [] { return upstream_permission(details(403)); },
                 ErrorKind::UpstreamPermission, "acme returned HTTP 403: upstream says no",
                 body("permission_denied", "403", "acme returned HTTP 403: upstream says no",
                      "invalid_request_error", "null")},
        KindCase{"UpstreamModelNotFound", [] { return upstream_model_not_found(details(404)); },
                 ErrorKind::UpstreamModelNotFound, "acme returned HTTP 404: upstream says no",
                 body("not_found", "404", "acme returned HTTP 404: upstream says no", "invalid_request_error",
                      R"("model_not_found")")},
        KindCase{"UpstreamBadRequestKeepsCode", [] { return upstream_bad_request(details(422, "bad_param")); },
                 ErrorKind::UpstreamBadRequest, "acme returned HTTP 422: upstream says no",
                 body("bad_request", "400", "acme returned HTTP 422: upstream says no", "invalid_request_error",
                      R"("bad_param")")},
        KindCase{"UpstreamOtherConflict", [] { return upstream_other(details(409, "busy", "conflict_error")); },
                 ErrorKind::UpstreamOther, "acme returned HTTP 409: upstream says no",
                 body("conflict", "409", "acme returned HTTP 409: upstream says no", "conflict_error",
                      R"("busy")")},
        KindCase{"UpstreamOther402IsApiStatus", [] { return upstream_other(details(402)); },
                 ErrorKind::UpstreamOther, "acme returned HTTP 402: upstream says no",
                 body("api_status", "402", "acme returned HTTP 402: upstream says no", "api_error", "null")},
        KindCase{"UpstreamOtherEmptyTypeStaysEmpty", [] { return upstream_other(details(422, "", "")); },
                 ErrorKind::UpstreamOther, "acme returned HTTP 422: upstream says no",
                 body("unprocessable_entity", "422", "acme returned HTTP 422: upstream says no", "", R"("")")},
        KindCase{"CandidatesExhausted",
                 [] { return Error(Error::CandidatesExhausted{{"a", "b"}, attempts(2)}); },
                 ErrorKind::CandidatesExhausted, R"(all candidates exhausted for the ["a", "b"] chain (2 attempted))",
                 body("internal_server", "503",
                      R"(all candidates exhausted for the [\"a\", \"b\"] chain (2 attempted))",
                      "server_error", R"("candidates_exhausted")")},
        KindCase{"DeadlineExceeded", [] { return Error(Error::DeadlineExceeded{attempts(3)}); },
                 ErrorKind::DeadlineExceeded, "failover deadline exceeded (3 attempted)",
                 body("internal_server", "504", "failover deadline exceeded (3 attempted)", "server_error",
                      R"("deadline_exceeded")")}),
    [](const auto& info) { return info.param.name; });

// A secret the process holds, quoted into any kind of error in any of its forms, is replaced in its text and in
// every field of its JSON; everything else, `:` and `@` wherever they stand, is kept byte for byte.
TEST(ErrorTexts, HeldSecretsGoAndNothingElseChanges) {
  // The key mixes in /, + and =, characters a pattern or URL encoding could treat specially; held
  // registers it together with a userinfo credential and stays in scope through the checks at the
  // end.
  const std::string key = "sk-live-Q7x/9+k=";
  const secrets::Hold held[] = {secrets::hold(key), secrets::hold_userinfo("alice:Pw7q%2Fx")};
  // Status 418 has no dedicated mapping, so these errors take class api_status; message, code,
  // type and request id can each be set, so a secret can sit in any field the JSON carries.
  const auto upstream = [](std::string message, std::optional<std::string> code = std::nullopt,
                           std::optional<std::string> type = std::nullopt,
                           std::optional<std::string> request_id = std::nullopt) {
    auto d = details(418, std::move(code), std::move(type));
    d->message = std::move(message);
    d->request_id = std::move(request_id);
    return upstream_other(std::move(d));
  };
  struct Case {
    const char* name;
    Error error;
    std::string text;
    std::string json;
  };
  std::vector<Case> cases;
  // The code field holds the password as held, and the type field holds it with / in place of %2F;
  // both become [REDACTED]. The Basic credential and the part of the request id after req- are
  // replaced too, while those prefixes stay.
  cases.push_back({"an echoed key, percent-encoded password and Basic header in every field",
                   upstream("you sent " + key + " and Authorization: Basic YWxpY2U6UHc3cS94", "Pw7q%2Fx",
                            "Pw7q/x", "req-YWxpY2U6UHc3cSUyRng="),
                   "acme returned HTTP 418: you sent [REDACTED] and Authorization: Basic [REDACTED]",
                   body("api_status", "418",
                        "acme returned HTTP 418: you sent [REDACTED] and Authorization: Basic [REDACTED]",
                        "[REDACTED]", R"("[REDACTED]")", R"({"x-request-id":"req-[REDACTED]"})")});
  // A decode error's detail text is filtered like an upstream message; in the JSON the escaped
  // quotes stay around the same replacement.
  cases.push_back({"a key in a decode error's found text",
                   Error(Error::Decode{"fake", "invalid type: string \"your key is " + key + "\", expected u32"}),
                   "could not decode fake response: invalid type: string \"your key is [REDACTED]\", expected u32",
                   body("internal_server", "502",
                        R"(could not decode fake response: invalid type: string \"your key is [REDACTED]\", )"
                        "expected u32",
                        "api_error", R"("decode_error")")});
  // Each message has : and @ in the shapes of URLs, addresses, times and JSON, resembling
  // user:password@ pairs but holding no held secret, so their text must come through unchanged.
  const char* const ordinary[] = {
      "POST https://h/v1/projects/p/models/claude-3-5-sonnet@20240620:rawPredict returned 404",
      "user:bob@example.com may not set the 'user' field",
      "quota window resets at 10:30@UTC; retry after '10' minutes",
      R"(see mailto:ops@example.com, https://s.example/x?q=a@b.c and img:1.2@sha256:0a1b)",
      R"({"k":"a:b@c","b":1})",
  };
  for (const char* message : ordinary) {
    // The expected JSON is produced by openai_error_json itself, so it only pins the output as
    // stable; the searches below are what show code, type and request id kept their : and @
    // untouched.
    cases.push_back({message, upstream(message, "a:b@c", "t:u@v", "r:s@t"),
                     std::string("acme returned HTTP 418: ") + message,
                     openai_error_json(upstream(message, "a:b@c", "t:u@v", "r:s@t"))});
    const std::string expected_json = cases.back().json;
    EXPECT_NE(expected_json.find(R"("code":"a:b@c")"), std::string::npos) << expected_json;
    EXPECT_NE(expected_json.find(R"("type":"t:u@v")"), std::string::npos) << expected_json;
    EXPECT_NE(expected_json.find(R"({"x-request-id":"r:s@t"})"), std::string::npos) << expected_json;
  }
  // Model names containing : and @ stay as written in the exhausted-candidates text and its JSON.
  cases.push_back({"model names", Error(Error::CandidatesExhausted{{"p/a:b@c.d", "p/ollama:llama3@q4"}, attempts(2)}),
                   R"(all candidates exhausted for the ["p/a:b@c.d", "p/ollama:llama3@q4"] chain (2 attempted))",
                   body("internal_server", "503",
                        R"(all candidates exhausted for the [\"p/a:b@c.d\", \"p/ollama:llama3@q4\"] chain )"
                        "(2 attempted)",
                        "server_error", R"("candidates_exhausted")")});
  // An unknown model string shaped like a URL with @ and : is quoted back unchanged.
  cases.push_back({"a model string holding a URL",
                   Error(Error::UnknownModel{"https://h/models/claude@20241022:rawPredict"}),
                   "invalid model string 'https://h/models/claude@20241022:rawPredict': no registered model spec",
                   body("bad_request", "400",
                        "invalid model string 'https://h/models/claude@20241022:rawPredict': no registered model spec",
                        "invalid_request_error", R"("invalid_request")")});
  // Each case checks both the fmt text and the JSON, labelled by the case name.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.fmt(), c.text) << c.name;
    EXPECT_EQ(openai_error_json(c.error), c.json) << c.name;
  }
}

TEST(ErrorKindNumbers, AreTheVariantPositions) {
  // A kind's value is its payload's position (error.hpp holds them together at compile time); the values stay
  // where they were, as the failover loops' retry sets (a bit per kind) and the stream tests' texts show them.
  EXPECT_EQ(static_cast<int>(Error(Error::Network{"p", "x"}).kind()), 5);
  EXPECT_EQ(static_cast<int>(upstream_server_error(details(500)).kind()), 15);
  EXPECT_EQ(static_cast<int>(upstream_other(details(500)).kind()), 22);
  // A DeadlineExceeded with no attempts still reports its kind, so the value follows from the
  // payload type alone.
  EXPECT_EQ(static_cast<int>(Error(Error::DeadlineExceeded{}).kind()), 24);
}

// retry_after_secs becomes a retry-after header holding the string "7", and request_id becomes
// x-request-id; they are written in name order, so retry-after comes first.
TEST(OpenAiErrorHeaders, RetryAfterAndRequestIdInNameOrder) {
  auto with_both = details(429);
  with_both->retry_after_secs = 7;
  with_both->request_id = "req_1";
  EXPECT_EQ(openai_error_json(rate_limited(std::move(with_both))),
            body("rate_limit", "429", "acme returned HTTP 429: upstream says no", "rate_limit_error",
                 R"("rate_limit_exceeded")", R"({"retry-after":"7","x-request-id":"req_1"})"));

  auto only_id = details(500);
  only_id->request_id = "req_2";
  // to_openai_error gives the structured form that openai_error_json writes. With only a request
  // id, headers hold that single entry, and param stays empty, matching the null param in every
  // body.
  OpenAiError e = to_openai_error(upstream_server_error(std::move(only_id)));
  EXPECT_EQ(e.headers, (std::map<std::string, std::string>{{"x-request-id", "req_2"}}));
  EXPECT_FALSE(e.param.has_value());
}

TEST(OpenAiErrorJson, EscapesMessageText) {
  std::string json = openai_error_json(Error::invalid_input("say \"hi\"\nnow\x01 \\ caf\xC3\xA9"));
  EXPECT_NE(json.find(R"("message":"invalid input: say \"hi\"\nnow\u0001 \\ caf)"
                      "\xC3\xA9\""),
            std::string::npos)
      << json;
}

TEST(CandidatesExhaustedText, QuotesNamesAndCountsAttempts) {
  // The count is of attempts, not of names; names are escaped as the candidate list shows them.
  Error e(Error::CandidatesExhausted{{"a\"b", "t\tr\r\\n\n", "c\x01", "\xE2\x80\x8B"}, attempts(1)});
  EXPECT_EQ(e.fmt(),
            R"(all candidates exhausted for the ["a\"b", "t\tr\r\\n\n", "c\u{1}", "\u{200b}"] chain (1 attempted))");
}

}  // namespace
}  // namespace norvane
