/*
 * Checks how Credentials put a provider's secret onto an outgoing request and how
 * resolve_credential picks one. A key credential writes the header its provider's scheme names and
 * refuses bytes that cannot be sent. A token credential fetches from a TokenProvider, sends a
 * Bearer header and reuses a token that is not yet due. The fixture applies credentials through
 * runtime::block_on and collects the secrets::Hold values each apply adds. Later tests use
 * secrets::redacted to show which keys and tokens stay treated as secrets, under which texts, and
 * while what still lives.
 */
#include "roster/credentials.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/secret_scan.hpp"
#include "base/limits.hpp"
#include "roster/registry/interning.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

using namespace std::chrono_literals;
using registry::CredentialSource;
using Kind = CredentialSource::Kind;

// Builds an environment lookup from a fixed map, where a name not in the map reads as unset.
auth::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// Builds a spec with a fixed base URL; env_var names the variable for the Kind::Env cases and is
// left empty otherwise.
registry::ProviderSpec provider(std::string_view name, Kind kind, std::string_view env_var = "") {
  return registry::ProviderSpec{registry::intern(name), "https://api.example.com/v1",
                                CredentialSource{kind, registry::intern(env_var)}};
}

// Returns its token with no times, which the cache serves forever, so any second fetch shows up in
// fetches.
struct CountingTokens final : auth::TokenProvider {
  std::string token;
  int fetches = 0;
  asio::awaitable<Result<auth::FetchedToken>> fetch() override {
    ++fetches;
    co_return auth::FetchedToken{token, std::nullopt, std::nullopt};
  }
};

class CredentialsTest : public testing::SecretScanTest {
 protected:
  std::shared_ptr<CountingTokens> tokens = std::make_shared<CountingTokens>();
  std::vector<secrets::Hold> sent;  // what the test's calls sent, held for the test

  Result<runtime::HttpRequest> apply(const Credentials& c, runtime::HttpRequest request = {}) {
    return apply(c, sent, std::move(request));
  }
  // Lets a test choose which vector receives a request's holds, and so when they end. A failure
  // goes through seen before it is returned.
  Result<runtime::HttpRequest> apply(const Credentials& c, std::vector<secrets::Hold>& by,
                                     runtime::HttpRequest request = {}) {
    auto r = runtime::block_on(c.apply(std::move(request), by));
    if (!r.ok()) seen(r.error());
    return r;
  }
  // Finds a header by case-insensitive name and fails the test if more than one matches, so a
  // header added twice is caught.
  static const runtime::HttpHeader* header(const runtime::HttpRequest& r, std::string_view name) {
    const runtime::HttpHeader* found = nullptr;
    for (const auto& h : r.headers) {
      if (h.name.size() == name.size() && std::equal(h.name.begin(), h.name.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        EXPECT_EQ(found, nullptr) << "header " << name << " set twice";
        found = &h;
      }
    }
    return found;
  }
};

TEST_F(CredentialsTest, KeysFollowTheProviderScheme) {
  struct Case {
    const char* provider;
    const char* header;
    std::string value;
  };
  const std::string key = secret("sk-test-7f3a9c");
  // The x-api-key scheme applies to one exact lowercase name. A capitalised spelling, or a longer
  // name that starts with it, falls back to a Bearer Authorization header.
  const Case cases[] = {
      {"anthropic", "x-api-key", key},
      {"openai", "Authorization", "Bearer " + key},
      {"Anthropic", "Authorization", "Bearer " + key},
      {"anthropic2", "Authorization", "Bearer " + key},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    runtime::HttpRequest request;
    // The preset stale value shows that apply replaces the header rather than adding a second one,
    // which header() would flag.
    request.set_header(c.header, "stale", false);
    auto applied = apply(Credentials::key(key, c.provider), std::move(request));
    ASSERT_TRUE(applied.ok());
    const auto* h = header(*applied, c.header);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->value, c.value) << "an existing value of the header is replaced";
    EXPECT_TRUE(h->sensitive);
  }
}

TEST_F(CredentialsTest, ControlBytesInAKeyFailEveryRequestWithInternal) {
  struct Case {
    const char* provider;
    std::string key;
    const char* error;  // empty: the key is sent
  };
  // Line feed, 0x7F and NUL are refused with an Internal error that maps to 500 and names the
  // header in lowercase; high bytes and tab are sent. The length 8 keeps the NUL and the byte
  // after it in the key.
  const Case cases[] = {
      {"openai", "sk-line\nfeed", "internal error: the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"anthropic", "sk-del\x7F", "internal error: the credential for `x-api-key` holds a byte that cannot be sent in a header"},
      {"openai", std::string("sk-nul\0x", 8), "internal error: the credential for `authorization` holds a byte that cannot be sent in a header"},
      {"openai", "sk-caf\xC3\xA9-\xFF", ""},
      {"openai", "sk-tab\tok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    auto applied = apply(Credentials::key(secret(c.key), c.provider));
    // An empty expected error means the key must be sent unchanged.
    if (*c.error) {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().kind(), ErrorKind::Internal);
      EXPECT_EQ(applied.error().fmt(), c.error);
      EXPECT_EQ(to_openai_error(applied.error()).status, 500);
    } else {
      ASSERT_TRUE(applied.ok());
      EXPECT_EQ(header(*applied, "authorization")->value, "Bearer " + c.key);
    }
  }
}

TEST_F(CredentialsTest, TokensGoOutAsBearerWhateverTheProvider) {
  // The fetched token has no times, so the second request in the loop reuses it without fetching.
  tokens->token = secret("ya29.token-abc");
  auto credential = Credentials::token(tokens);
  for (int i = 0; i < 2; ++i) {
    auto applied = apply(credential);
    ASSERT_TRUE(applied.ok());
    const auto* h = header(*applied, "Authorization");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->value, "Bearer ya29.token-abc");
    EXPECT_TRUE(h->sensitive);
    EXPECT_EQ(header(*applied, "x-api-key"), nullptr);
  }
  EXPECT_EQ(tokens->fetches, 1) << "the cached token serves the second request";
}

TEST_F(CredentialsTest, AKeyIsHeldWhileItsCredentialLivesButAPlaceholderIsNot) {
  struct Case {
    const char* name;
    std::string key;
    std::string_view provider;
    bool held;
  };
  // Placeholders match without regard to case, and one followed by a blank still matches. A key
  // equal to the provider's own name, in any case, counts as one. A key that only starts like a
  // placeholder is still held.
  const Case cases[] = {
      {"a key", "sk-proj-4fT9qLmZ2xWv", "openai", true},
      {"a key that merely starts like a placeholder", "ollama-4fT9qLmZ2xWv", "ollama", true},
      {"ollama's placeholder", "ollama", "local", false},
      {"EMPTY", "EMPTY", "vllm", false},
      {"none, any case", "None", "local", false},
      {"test", "TEST", "openai", false},
      {"the provider's own name", "MyServer", "myserver", false},
      {"a word that is a placeholder for no server", "admin", "local", true},
      {"a placeholder with a blank after it", "EMPTY ", "vllm", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = "upstream says: " + c.key + " is wrong";
    {
      auto credential = Credentials::key(c.key, c.provider);
      EXPECT_EQ(secrets::redacted(text), c.held ? "upstream says: [REDACTED] is wrong" : text);
      // The header name comes from the provider's scheme, since these providers do not all use
      // Authorization.
      EXPECT_EQ(header(*apply(credential), Credentials::scheme(c.provider).header_name)->value.ends_with(c.key), true)
          << "a placeholder is sent all the same";
    }
    // The holds in sent outlive this block, yet the key is no longer redacted, so what kept the
    // key held was the credential, not what apply recorded.
    EXPECT_EQ(secrets::redacted(text), text) << "the credential gone, nothing holds it";
  }
}

// A key copied with blanks around it is sent as written, and held both so and as a server reads the header,
// without them; one with a line end is refused before it is sent, and held all the same.
TEST_F(CredentialsTest, AKeyIsHeldAsWrittenAndWithoutTheBlanksAroundIt) {
  const std::string key = "sk-proj-4fT9qLmZ2xWv";
  for (const std::string& written : {key + " ", key + "\t", " " + key, key + "\n", key + "\r\n", "\t" + key + " \n"}) {
    SCOPED_TRACE(::testing::PrintToString(written));
    auto credential = Credentials::key(written, "openai");
    // The bare key is checked first, showing it is held even though the credential was given only
    // the padded form.
    EXPECT_EQ(secrets::redacted("upstream read key=" + key + "."), "upstream read key=[REDACTED].");
    EXPECT_EQ(secrets::redacted("upstream read key=" + written + "."), "upstream read key=[REDACTED].");
    auto applied = apply(credential);
    if (written.find_first_of("\r\n") == std::string::npos) {
      ASSERT_TRUE(applied.ok());
      EXPECT_EQ(header(*applied, "Authorization")->value, "Bearer " + written);
    } else {
      ASSERT_FALSE(applied.ok());
      EXPECT_EQ(applied.error().fmt(),
                "internal error: the credential for `authorization` holds a byte that cannot be sent in a header");
    }
  }
}

// A token is held for as long as a call that sent it holds it, however many refreshes come meanwhile; the
// latest is held by the credential itself; a token neither holds is no one's secret.
TEST_F(CredentialsTest, ATokenIsHeldWhileACallThatSentItLives) {
  // Hands out the listed tokens in order; only four requests are made below, so the fifth is never
  // fetched.
  struct RefreshingTokens final : auth::TokenProvider {
    std::vector<std::string> tokens;
    std::size_t next = 0;
    asio::awaitable<Result<auth::FetchedToken>> fetch() override {
      // Due for refresh at once, so every request fetches the next token.
      co_return auth::FetchedToken{tokens.at(next++), auth::WallClock::now(), std::nullopt};
    }
  };
  auto refreshing = std::make_shared<RefreshingTokens>();
  for (int i = 0; i < 5; ++i) refreshing->tokens.push_back(secret("ya29.token-number-" + std::to_string(i)));
  const auto& t = refreshing->tokens;
  // True when redaction leaves the token in the text, that is, nothing holds it.
  auto shown = [&](const std::string& token) { return secrets::redacted("Bearer " + token) != "Bearer [REDACTED]"; };
  auto credential = Credentials::token(refreshing);
  std::vector<secrets::Hold> waiting;  // a call whose reply has not come
  // waiting keeps this first call's hold, on t[0], alive until it is cleared below.
  ASSERT_TRUE(apply(credential, waiting).ok());
  for (int i = 1; i < 4; ++i) {
    // quick is destroyed at the end of each pass, ending that call's hold; the three passes fetch
    // t[1], t[2] and t[3].
    std::vector<secrets::Hold> quick;  // calls answered at once, each after a refresh
    ASSERT_TRUE(apply(credential, quick).ok());
  }
  EXPECT_FALSE(shown(t[0])) << "three refreshes later, the waiting call still holds its token";
  EXPECT_TRUE(shown(t[1]) && shown(t[2])) << "the calls that sent these have ended";
  EXPECT_FALSE(shown(t[3])) << "the latest is held by the credential";
  EXPECT_TRUE(shown(t[4])) << "not sent yet";
  waiting.clear();
  EXPECT_TRUE(shown(t[0])) << "the waiting call ended";
  Credentials copy = credential;
  EXPECT_FALSE(shown(t[3])) << "a copy shares the latest";
}

// While a credential lives, its key and the tokens it sent are the process's: every error text loses them,
// whatever error quotes them; once it is gone, they are no longer anyone's secret.
TEST_F(CredentialsTest, EveryErrorTextLosesTheSecretsACredentialHolds) {
  const std::string key = secret("sk-held-by-a-key-9f/x");
  tokens->token = secret("ya29.held-token-9f");
  // The echoes are the key, the key with its slash percent-encoded, the bare token, and the token
  // after Bearer, whose prefix survives redaction.
  const std::string echoes[] = {key, "sk-held-by-a-key-9f%2Fx", tokens->token, "Bearer " + tokens->token};
  {
    auto keyed = Credentials::key(key, "openai");
    auto tokened = Credentials::token(tokens);
    ASSERT_TRUE(apply(tokened).ok());
    for (const auto& echo : echoes) {
      // Each error quotes one echo, and while both credentials in this block live its formatted
      // text has the secret replaced.
      const Error error(Error::Decode{"p", "invalid type: string \"" + echo + "\""});
      seen(error);
      EXPECT_EQ(error.fmt(), "could not decode p response: invalid type: string \"" +
                                 std::string(echo.starts_with("Bearer") ? "Bearer " : "") + "[REDACTED]\"");
    }
  }
  // Both credentials are gone here, so the key prints in full.
  EXPECT_EQ(Error::invalid_input(key).fmt(), "invalid input: " + key);
}

TEST_F(CredentialsTest, ResolutionTakesTheFirstRuleThatApplies) {
  struct Case {
    const char* name;
    registry::ProviderSpec spec;
    std::optional<std::string> declared_key;
    std::map<std::string, std::string> env;
    const char* expect;  // "token", "none", or the Authorization/x-api-key value
  };
  const std::string declared = secret("sk-declared-1");
  const std::string from_env = secret("sk-from-env-2");
  // The rules, in order: an OAuth source yields a token even when a key is declared. Otherwise a
  // non-empty declared key is sent whatever the source. Failing that, an Env source's variable is
  // used if it is set, non-empty and UTF-8. Any other case gives no credential.
  const Case cases[] = {
      {"oauth ignores a declared key", provider("gcloud", Kind::OAuth), declared, {}, "token"},
      {"declared key wins over the variable", provider("openai", Kind::Env, "OPENAI_API_KEY"), declared,
       {{"OPENAI_API_KEY", from_env}}, "Bearer sk-declared-1"},
      {"auth none with a declared key sends it", provider("local", Kind::NoCredential), declared, {},
       "Bearer sk-declared-1"},
      {"unset source with a declared key", provider("bare", Kind::Unset), declared, {}, "Bearer sk-declared-1"},
      {"variable", provider("anthropic", Kind::Env, "ANTHROPIC_API_KEY"), std::nullopt,
       {{"ANTHROPIC_API_KEY", from_env}}, "sk-from-env-2"},
      {"empty declared key counts as absent", provider("openai", Kind::Env, "OPENAI_API_KEY"), "",
       {{"OPENAI_API_KEY", from_env}}, "Bearer sk-from-env-2"},
      {"variable unset", provider("openai", Kind::Env, "OPENAI_API_KEY"), std::nullopt, {}, "none"},
      {"variable empty", provider("openai", Kind::Env, "OPENAI_API_KEY"), std::nullopt, {{"OPENAI_API_KEY", ""}},
       "none"},
      {"variable not UTF-8", provider("openai", Kind::Env, "OPENAI_API_KEY"), std::nullopt,
       {{"OPENAI_API_KEY", "sk-\xFF\xFE"}}, "none"},
      {"auth none alone", provider("local", Kind::NoCredential), std::nullopt, {}, "none"},
      {"unset source alone", provider("bare", Kind::Unset), std::nullopt, {}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProviderConfig config{c.declared_key, std::nullopt};
    // A config is passed whenever declared_key holds a value, the empty string included, so the
    // empty case tests resolve_credential's own rule on emptiness.
    auto resolved = resolve_credential(c.spec, c.declared_key ? &config : nullptr, env_of(c.env),
                                       std::shared_ptr<auth::TokenProvider>(tokens));
    if (std::string_view(c.expect) == "none") {
      EXPECT_FALSE(resolved);
      continue;
    }
    ASSERT_TRUE(resolved);
    if (std::string_view(c.expect) == "token") {
      EXPECT_EQ(resolved->as_key(), nullptr);
      // Set after resolution but before apply, so the expected value shows the token is fetched
      // when the request goes out.
      tokens->token = secret("ya29.from-cloud-tokens");
      auto applied = apply(*resolved);
      ASSERT_TRUE(applied.ok());
      EXPECT_EQ(header(*applied, "authorization")->value, "Bearer ya29.from-cloud-tokens")
          << "the token comes from cloud_tokens";
      continue;
    }
    ASSERT_NE(resolved->as_key(), nullptr);
    // credential_header_value gives the header value alone: the raw key for the x-api-key scheme,
    // Bearer plus the key otherwise.
    auto value = credential_header_value(*resolved->as_key());
    ASSERT_TRUE(value.ok());
    EXPECT_EQ(*value, c.expect);
  }
}

}  // namespace
}  // namespace norvane
