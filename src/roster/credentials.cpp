#include "roster/credentials.hpp"

#include <algorithm>
#include <utility>

#include "roster/auth/cloud_token.hpp"
#include "json/writer.hpp"
#include "base/limits.hpp"
#include "protocol/protocols.hpp"

namespace norvane {
namespace {

constexpr std::string_view kAuthorization = "Authorization";
constexpr std::string_view kBearer = "Bearer ";

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The forms in which `secret` may appear in a body: as is, and as a JSON string writes it (with or without
// its slashes escaped).
void add_forms(std::vector<std::string>& forms, std::string_view secret) {
  if (secret.size() < limits::kMinRedactedSecretBytes) return;
  forms.emplace_back(secret);
  std::string quoted;
  json::append_quoted(quoted, secret);
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  std::string slashes;
  for (char c : escaped) {
    if (c == '/') slashes += '\\';
    slashes += c;
  }
  for (std::string* form : {&escaped, &slashes}) {
    if (std::find(forms.begin(), forms.end(), *form) == forms.end()) forms.push_back(std::move(*form));
  }
}

// Replaces, from left to right, each occurrence of any of `forms` (the longest where two start at one place).
// Each form's next occurrence is searched again only once the text before it has been passed, so a long
// body is scanned about once per form.
void replace_forms(std::string& text, const std::vector<std::string>& forms) {
  if (forms.empty()) return;
  std::vector<std::size_t> next(forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) next[i] = text.find(forms[i]);
  std::string out;
  std::size_t done = 0;
  for (;;) {
    std::size_t at = std::string::npos;
    std::size_t length = 0;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if (next[i] != std::string::npos && next[i] < done) next[i] = text.find(forms[i], done);
      if (next[i] < at || (next[i] == at && at != std::string::npos && forms[i].size() > length)) {
        at = next[i];
        length = forms[i].size();
      }
    }
    if (at == std::string::npos) break;
    out.append(text, done, at - done);
    out += kRedactedMarker;
    done = at + length;
  }
  if (done == 0) return;  // nothing found: the text stays as it was
  out.append(text, done, std::string::npos);
  text = std::move(out);
}

}  // namespace

void SentTokens::record(std::string_view token) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (token == s.tokens.front()) return;
  std::move_backward(s.tokens.begin(), s.tokens.end() - 1, s.tokens.end());
  s.tokens.front() = std::string(token);
}

std::vector<std::string> SentTokens::recent() const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  std::vector<std::string> out;
  for (const std::string& t : s.tokens) {
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

std::unique_ptr<runtime::RequestCredential> Credentials::clone() const {
  return std::make_unique<Credentials>(*this);
}

void Credentials::redact_in_place(std::string& text) const {
  std::vector<std::string> forms;
  if (const auto* key = as_key()) {
    add_forms(forms, key->secret);
  } else {
    for (const std::string& token : std::get<TokenCredential>(value_).sent->recent()) add_forms(forms, token);
  }
  replace_forms(text, forms);
}

Credentials Credentials::key(std::string secret, std::string_view provider_name) {
  HeaderScheme s = scheme(provider_name);
  return Credentials(KeyCredential{std::move(secret), s.prefix, s.header_name});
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
    return fail(Error::internal("the credential for `" + lower(key.header_name) +
                                "` holds a byte that cannot be sent in a header"));
  }
  return value;
}

asio::awaitable<Result<runtime::HttpRequest>> Credentials::apply(runtime::HttpRequest request) const {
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
  auto sent = token.sent;
  auto value = co_await auth::current_token(*cache, *provider);
  if (!value.ok()) co_return fail(std::move(value).error());
  // The value is "Bearer {token}"; the token alone is what an upstream might echo.
  std::string_view header = *value;
  sent->record(header.substr(std::min(header.size(), kBearer.size())));
  request.set_header(kAuthorization, std::move(value).value(), true);
  co_return request;
}

std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider, const ProviderConfig* declared,
                                              const auth::EnvLookup& env,
                                              const std::shared_ptr<auth::TokenProvider>& cloud_tokens) {
  using Kind = registry::CredentialSource::Kind;
  if (provider.credential.kind == Kind::OAuth) return Credentials::token(cloud_tokens);
  if (declared && declared->api_key && !declared->api_key->empty()) {
    return Credentials::key(*declared->api_key, provider.name);
  }
  if (provider.credential.kind == Kind::Env) {
    if (auto value = auth::env_text(env, provider.credential.env_var)) {
      return Credentials::key(std::move(*value), provider.name);
    }
  }
  return std::nullopt;
}

std::optional<Credentials> resolve_credential(const registry::ProviderSpec& provider,
                                              const ProviderConfig* declared) {
  return resolve_credential(provider, declared, auth::process_env(), auth::cloud_token_source());
}

}  // namespace norvane
