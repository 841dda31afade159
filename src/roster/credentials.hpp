#pragma once
// A provider's credential and the header that carries it. A key is a fixed secret; a token is fetched from a
// TokenProvider, cached per provider and refreshed before it expires. Secrets are never written to logs or
// error texts, and the headers carrying them are marked sensitive.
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
  secrets::Hold held;  // the secret, for as long as any copy of the credential lives; none for a placeholder
};

// The token a token credential sends now, held while it is the latest; a call that sends it keeps a copy of its
// hold (Credentials::apply), so a token stays held for as long as any call that sent it lives, however many
// refreshes come meanwhile, and no longer. A forked child starts with none: a thread of the parent's may have
// held the lock at the fork.
class LatestToken {
 public:
  // The hold of `token`, shared by every call that sends it: a new hold only when the token changes.
  secrets::Hold hold(std::string_view token);

 private:
  struct State {
    std::mutex mutex;
    std::string token;
    secrets::Hold held;
  };
  State& state() const {
    return state_.get([](const State*) { return State{}; });
  }
  mutable PerGeneration<State> state_;
};

struct TokenCredential {
  std::shared_ptr<auth::TokenCache> cache;
  std::shared_ptr<auth::TokenProvider> provider;
  std::shared_ptr<LatestToken> latest = std::make_shared<LatestToken>();
};

class Credentials {
 public:
  // A key sent the way `provider_name` expects it (Credentials::scheme). A key that is no secret (a server's
  // placeholder, or the provider's own name: is_placeholder_key) is sent but not held, so texts keep that word.
  static Credentials key(std::string secret, std::string_view provider_name);
  // A token credential with a new, empty cache.
  static Credentials token(std::shared_ptr<auth::TokenProvider> provider,
                           const auth::Clocks& clocks = auth::system_clocks());

  // A provider named exactly as a protocol takes the key as that protocol's descriptor says ("anthropic": the
  // bare key in `x-api-key`); every other provider takes "Bearer {key}" in `Authorization`. Tokens always go out as "Bearer {token}" in `Authorization`.
  static HeaderScheme scheme(std::string_view provider_name);

  // Sets the credential header on `request` (replacing any value it had), marked sensitive; for a token,
  // fetches or refreshes it first and adds its hold to `sent`, which the sending call keeps until its result is
  // made: an upstream may echo the token in any text of it. The credential and `sent` must outlive the
  // returned operation.
  asio::awaitable<Result<runtime::HttpRequest>> apply(runtime::HttpRequest request,
                                                      std::vector<secrets::Hold>& sent) const;

  const KeyCredential* as_key() const noexcept { return std::get_if<KeyCredential>(&value_); }

 private:
  explicit Credentials(std::variant<KeyCredential, TokenCredential> value) : value_(std::move(value)) {}
  std::variant<KeyCredential, TokenCredential> value_;
};

// A credential as one call's requests carry it: what the transport sees. Each token it puts on a request is held
// in the call's `sent` (Credentials::apply).
class CallCredential final : public runtime::RequestCredential {
 public:
  CallCredential(const Credentials& credential, std::vector<secrets::Hold>& sent)
      : credential_(credential), sent_(sent) {}
  asio::awaitable<Result<runtime::HttpRequest>> apply(runtime::HttpRequest request) const override {
    return credential_.apply(std::move(request), sent_);
  }

 private:
  const Credentials& credential_;
  std::vector<secrets::Hold>& sent_;
};

// True for a key that is no secret: the provider's own name (compared without case), or a placeholder
// (secrets::is_placeholder: `EMPTY`, `none`, `ollama`, ...).
bool is_placeholder_key(std::string_view key, std::string_view provider_name);

// The header value of a key, prefix then secret; a control byte is refused with Internal naming the header.
Result<std::string> credential_header_value(const KeyCredential& key);

// The credential of one roster provider, decided once when a client is built: `auth: oauth` gives a token
// credential from `cloud_tokens`; otherwise a non-empty declared `api_key` wins; otherwise an `env_api_key`
// variable that is set, valid UTF-8 and not empty. Nothing when none applies.
std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider, const ProviderConfig* declared,
                                              const auth::EnvLookup& env,
                                              const std::shared_ptr<auth::TokenProvider>& cloud_tokens);

}  // namespace norvane
