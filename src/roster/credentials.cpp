/*
 * Builds a provider's credential once and puts it on each outgoing request. The credential comes
 * from the roster's credential source, the caller's declared key or an environment variable. A key
 * credential takes its header name and prefix from the scheme chosen by provider name, and its
 * header value is checked for sendable bytes on every apply. A token credential gets its value
 * from auth::current_token on every apply. The exact token sent is held through a LatestToken that
 * every copy of the credential shares.
 */
#include "roster/credentials.hpp"

#include <algorithm>
#include <utility>

#include "base/ascii.hpp"
#include "roster/auth/cloud_token.hpp"
#include "protocol/protocols.hpp"

namespace norvane {
namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kBearer = "Bearer ";


}  // namespace

// Under the lock, a repeated token returns the existing hold, so concurrent calls sending the same
// token share one hold rather than each taking a new one.
secrets::Hold LatestToken::hold(std::string_view token) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (token != s.token) {
    s.token = std::string(token);
    s.held = secrets::hold(token);
  }
  return s.held;
}

bool is_placeholder_key(std::string_view key, std::string_view provider_name) {
  return ascii::iequals(key, provider_name) || secrets::is_placeholder(key);
}

Credentials Credentials::key(std::string secret, std::string_view provider_name) {
  HeaderScheme s = scheme(provider_name);
  // The hold is taken from `secret` here, before the next line moves it into the credential.
  secrets::Hold held = is_placeholder_key(secret, provider_name) ? secrets::Hold() : secrets::hold(secret);
  return Credentials(KeyCredential{std::move(secret), s.prefix, s.header_name, std::move(held)});
}

Credentials Credentials::token(std::shared_ptr<auth::TokenProvider> provider, const auth::Clocks& clocks) {
  return Credentials(TokenCredential{std::make_shared<auth::TokenCache>(clocks), std::move(provider)});
}

HeaderScheme Credentials::scheme(std::string_view provider_name) {
  for (const auto* d : protocol::kProtocols)
    if (d->name == provider_name) return {d->key_header.name, d->key_header.prefix};
  return {kAuthorization, kBearer};
}

Result<std::string> credential_header_value(const KeyCredential& key) {
  std::string value(key.prefix);
  value += key.secret;
  if (!auth::sendable_in_header(value)) {
    // The message names only the lowercased header, never the secret or the offending byte.
    return fail(Error::internal("the credential for `" + ascii::lower(key.header_name) +
                                "` holds a byte that cannot be sent in a header"));
  }
  return value;
}

asio::awaitable<Result<runtime::HttpRequest>> Credentials::apply(runtime::HttpRequest request,
                                                                 std::vector<secrets::Hold>& sent) const {
  if (const auto* key = as_key()) {
    auto value = credential_header_value(*key);
    if (!value.ok()) co_return fail(std::move(value).error());
    request.set_header(key->header_name, std::move(value).value(), true);
    co_return request;
  }
  const auto& token = std::get<TokenCredential>(value_);
  // Keep the cache and the provider alive across the wait, whatever happens to this credential.
  auto cache = token.cache;
  auto provider = token.provider;
  auto latest = token.latest;
  auto value = co_await auth::current_token(*cache, *provider);
  if (!value.ok()) co_return fail(std::move(value).error());
  // The value is "Bearer {token}"; the token alone is what an upstream might echo.
  std::string_view header = *value;
  // Drops the "Bearer " prefix: "Bearer abc" (10 bytes) keeps "abc" from offset 7. The min keeps a
  // value shorter than the prefix from starting past its end; such a value gives an empty token.
  sent.push_back(latest->hold(header.substr(std::min(header.size(), kBearer.size()))));
  request.set_header(kAuthorization, std::move(value).value(), true);
  co_return request;
}

std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider, const ProviderConfig* declared,
                                              const auth::EnvLookup& env,
                                              const std::shared_ptr<auth::TokenProvider>& cloud_tokens) {
  using Kind = registry::CredentialSource::Kind;
  // Checked first, so an `auth: oauth` provider ignores any declared api_key and any variable.
  if (provider.credential.kind == Kind::OAuth) return Credentials::token(cloud_tokens);
  // An empty declared key counts as absent and falls through to the variable.
  if (declared && declared->api_key && !declared->api_key->empty()) {
    return Credentials::key(*declared->api_key, provider.name);
  }
  if (provider.credential.kind == Kind::Env) {
    if (auto value = auth::env_text(env, provider.credential.env_var)) {
      return Credentials::key(std::move(*value), provider.name);
    }
  }
  // `auth: none`, an unset source, or an Env source whose variable env_text yields nothing for all
  // end here.
  return std::nullopt;
}

}  // namespace norvane
