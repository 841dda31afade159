#pragma once
// A provider's credential and the header that carries it. A key is a fixed secret; a token is fetched from a
// TokenProvider, cached per provider and refreshed before it expires. Secrets are never written to logs or
// error texts, and the headers carrying them are marked sensitive.
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <asio/awaitable.hpp>

#include "roster/auth/environment.hpp"
#include "roster/auth/token_cache.hpp"
#include "roster/config.hpp"
#include "errors/error.hpp"
#include "base/limits.hpp"
#include "roster/registry/registry.hpp"
#include "base/result.hpp"
#include "base/fork.hpp"
#include "base/secrets.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/request_credential.hpp"

namespace norvane {

// Where a key goes: the header's name and what precedes the key in its value.
struct HeaderScheme {
  std::string_view header_name;  // "Authorization" or "x-api-key"
  std::string_view prefix;       // "Bearer " or empty
};

struct KeyCredential {
  std::string secret;  // never empty
  std::string_view prefix;
  std::string_view header_name;
  secrets::Hold held;  // the secret, for as long as any copy of the credential lives
};

// The tokens a token credential has put on requests, so that one echoed back by an upstream can be found in
// its reply; each is held (secrets.hpp) while it is kept. The latest limits::kSentTokensKept are kept: the one
// in use, and the one that a request sent just before a refresh may still be answered with. A forked child
// starts with none: a thread of the parent's may have held the lock at the fork, and the tokens the child sends
// it records itself.
class SentTokens {
 public:
  void record(std::string_view token);
  std::vector<std::string> recent() const;

 private:
  struct State {
    std::mutex mutex;
    std::array<std::string, limits::kSentTokensKept> tokens;  // the latest first; empty where none was sent
    std::array<secrets::Hold, limits::kSentTokensKept> held;   // of each token
  };
  State& state() const {
    return state_.get([](const State*) { return State{}; });
  }
  mutable PerGeneration<State> state_;
};

struct TokenCredential {
  std::shared_ptr<auth::TokenCache> cache;
  std::shared_ptr<auth::TokenProvider> provider;
  std::shared_ptr<SentTokens> sent = std::make_shared<SentTokens>();
};

class Credentials final : public runtime::RequestCredential {
 public:
  // A key sent the way `provider_name` expects it (Credentials::scheme).
  static Credentials key(std::string secret, std::string_view provider_name);
  // A token credential with a new, empty cache.
  static Credentials token(std::shared_ptr<auth::TokenProvider> provider,
                           const auth::Clocks& clocks = auth::system_clocks());

  // A provider named exactly as a protocol takes the key as that protocol's descriptor says ("anthropic": the
  // bare key in `x-api-key`); every other provider takes "Bearer {key}" in `Authorization`. Tokens always go out as "Bearer {token}" in `Authorization`.
  static HeaderScheme scheme(std::string_view provider_name);

  // Sets the credential header on `request` (replacing any value it had), marked sensitive; for a token,
  // fetches or refreshes it first. The credential must outlive the returned operation.
  asio::awaitable<Result<runtime::HttpRequest>> apply(runtime::HttpRequest request) const override;

  // Replaces in `text` every form (secrets::forms_of) of a secret this credential holds (its key, or a token it
  // has sent) by kRedactedMarker; the rest of the text stays whole. Upstreams that echo the request's headers in
  // an error body would otherwise put the secret into the error's details, which callers may read.
  void redact_in_place(std::string& text) const override;
  std::unique_ptr<runtime::RequestCredential> clone() const override;

  const KeyCredential* as_key() const noexcept { return std::get_if<KeyCredential>(&value_); }

 private:
  explicit Credentials(std::variant<KeyCredential, TokenCredential> value) : value_(std::move(value)) {}
  std::variant<KeyCredential, TokenCredential> value_;
};

// The header value of a key, prefix then secret; a control byte is refused with Internal naming the header.
Result<std::string> credential_header_value(const KeyCredential& key);

// The credential of one roster provider, decided once when a client is built: `auth: oauth` gives a token
// credential from `cloud_tokens`; otherwise a non-empty declared `api_key` wins; otherwise an `env_api_key`
// variable that is set, valid UTF-8 and not empty. Nothing when none applies.
std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider, const ProviderConfig* declared,
                                              const auth::EnvLookup& env,
                                              const std::shared_ptr<auth::TokenProvider>& cloud_tokens);
// As above, with the process's environment and the process-wide cloud token source.
std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider, const ProviderConfig* declared);

}  // namespace norvane
