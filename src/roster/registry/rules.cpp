/*
 * Holds the loader's per-entry rules and a whole-roster check. Each rule returns nothing when its
 * input passes, or a message that quotes the offending name and says how to write it instead.
 * check_provider_name, credential_source and check_model_key judge one roster entry as load_roster
 * reads it. check_roster_file checks a built Registry for what load_roster lets through: a
 * provider with no models, an empty key variable, a bad base_url, an empty model or surface list,
 * or a surface listed twice.
 */
#include "roster/registry/rules.hpp"

#include <array>

#include "roster/registry/interning.hpp"
#include "roster/registry/url.hpp"
#include "base/userinfo.hpp"

namespace norvane::registry {
namespace {

std::string ticked(std::string_view name) {
  std::string s = "`";
  s += name;
  s += "`: ";
  return s;
}

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string s;
  ((s += parts), ...);
  return s;
}

}  // namespace

std::optional<std::string> check_provider_name(std::string_view name) {
  if (name.empty()) return std::string("a provider name is empty");
  // A name without `/` passes; nothing else about its characters is checked here.
  if (name.find('/') == std::string_view::npos) return std::nullopt;
  std::string_view trimmed = name;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  return cat(ticked(name), "a provider name is one segment and carries no `/` — write `", trimmed,
             "`, and file its models under its own `models:` map");
}

Expected<CredentialSource, std::string> credential_source(std::string_view name, const ProviderEntry& entry) {
  // Setting both fields is refused, and the `auth` value picks the message.
  if (entry.env_api_key && entry.auth) {
    if (*entry.auth == Auth::None) {
      return fail(cat(ticked(name),
                      "`auth: none` says this provider is sent no credential, so there is no variable for it to "
                      "read — drop whichever of the two lines is wrong"));
    }
    return fail(cat(ticked(name),
                    "`auth: oauth` says this provider mints its own token, so there is no variable for it to read "
                    "— drop whichever of the two lines is wrong"));
  }
  CredentialSource source;
  if (entry.env_api_key) {
    source.kind = CredentialSource::Kind::Env;
    // An empty variable name is still recorded as Env here; check_roster_file refuses it.
    source.env_var = intern(*entry.env_api_key);
  } else if (entry.auth) {
    // Any auth other than none is taken as OAuth. With neither field set, the source stays Unset.
    source.kind = *entry.auth == Auth::None ? CredentialSource::Kind::NoCredential : CredentialSource::Kind::OAuth;
  }
  return source;
}

std::optional<std::string> check_model_key(std::string_view provider, std::string_view key) {
  // For provider `openai`, `openai/gpt-5` passes: it is longer than 6 bytes, starts with `openai`
  // and has `/` at index 6. Both `openaix/m` and `openai` fail.
  if (key.size() <= provider.size() || key.substr(0, provider.size()) != provider || key[provider.size()] != '/') {
    return cat("a model key is the whole string a caller routes with, so one under provider `", provider,
               "` has to start with `", provider, "/`");
  }
  std::string_view rest = key.substr(provider.size() + 1);
  if (rest.empty()) return cat("nothing follows the `", provider, "/` prefix, so this key names no model");
  // Each `/`-separated segment of the rest must be non-empty. `a//b` stops at the second slash,
  // where end equals start, and a trailing `/` leaves a final empty segment.
  for (std::size_t start = 0;;) {
    std::size_t slash = rest.find('/', start);
    std::size_t end = slash == std::string_view::npos ? rest.size() : slash;
    if (end == start) return std::string("an empty path segment");
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // The `*` test covers the whole key, provider part included.
  if (key.find('*') != std::string_view::npos) {
    return std::string(
        "a `*` is matched literally, not as a pattern, so this key registers one model named `*` and nothing "
        "else. The roster is closed — write each model out under its own key");
  }
  return std::nullopt;
}

std::string upstream_model_name(std::string_view key, const std::optional<std::string>& model) {
  // An explicit model wins even when empty, and check_roster_file refuses that case. Otherwise
  // `openai/a/b` gives `b`.
  if (model) return *model;
  std::size_t slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

std::optional<std::string> check_base_url(std::string_view base_url) {
  if (base_url.empty()) return std::string("base_url is empty");
  // Quoted without its user-info and its query's values, whatever else is wrong with it.
  const std::string shown = without_url_credentials(base_url);
  if (base_url.back() == '/') {
    return cat("base_url `", shown,
               "` ends with `/`; endpoints append their own path, which would produce a doubled slash");
  }
  auto url = Url::parse(base_url);
  if (!url) {
    return cat("base_url `", shown, "` is not a URL: ", url.error(),
               ". Write it whole, scheme included — `https://api.example.com/v1`");
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return cat("base_url `", shown, "` has scheme `", url->scheme,
               "`, and norvane speaks HTTP. A host and port with no scheme reads as one of these rather than "
               "failing, so write `http://", shown, "` if that is what was meant");
  }
  auto carries = [&](std::string_view what) {
    return cat("base_url `", shown, "` carries a ", what,
               "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather "
               "than in the path. A credential belongs in `env_api_key`, not here");
  };
  // Query and fragment are quoted with their values stripped as well.
  if (url->query) return carries(cat("query string `?", query_without_values(*url->query), "`"));
  if (url->fragment) return carries(cat("fragment `#", query_without_values(*url->fragment), "`"));
  return std::nullopt;
}

Expected<Unit, std::string> check_roster_file(const Registry& registry, std::string_view roster_name) {
  auto refuse = [&](std::string message) { return fail(cat(roster_name, ": ", message)); };
  if (registry.providers.empty()) return refuse("providers: the registry names no providers");

  std::vector<std::string_view> providers = sorted_keys(registry.providers);
  NameMap<std::size_t> model_counts;
  // Counts by each model's own provider field; a provider missing from this map has no models.
  for (const auto& [key, model] : registry.models) ++model_counts[model.provider];
  for (std::string_view name : providers) {
    if (!model_counts.contains(name)) {
      return refuse(cat(ticked(name),
                        "this provider registers no models, so nothing can route to it. Give it a model entry, or "
                        "delete it."));
    }
  }
  for (std::string_view name : providers) {
    const ProviderSpec& p = *registry.find_provider(name);
    if (auto message = check_base_url(p.base_url)) return refuse(cat(ticked(name), *message));
    if (p.credential.kind == CredentialSource::Kind::Env && p.credential.env_var.empty()) {
      return refuse(cat(ticked(name),
                        "env_api_key is empty; omit the field entirely if this provider has no key variable yet"));
    }
  }
  for (std::string_view key : sorted_keys(registry.models)) {
    const ModelSpec& m = *registry.find_model(key);
    if (m.upstream_model.empty())
      return refuse(cat(ticked(key), "model is empty; omit the field to ship the key's own last segment"));
    if (m.surfaces.empty()) {
      return refuse(cat(ticked(key),
                        "supported_apis is empty, so nothing could ever route to this model; name a surface it "
                        "serves, or delete the entry"));
    }
    // Indexed by the Api value, so each Api must lie below kApiCount; a second occurrence of the
    // same surface is refused.
    std::array<bool, kApiCount> listed{};
    for (Api api : m.surfaces) {
      auto& seen = listed[static_cast<std::size_t>(api)];
      if (seen) return refuse(cat(ticked(key), "`", api_variant_name(api), "` is listed twice"));
      seen = true;
    }
  }
  return Unit{};
}

}  // namespace norvane::registry
