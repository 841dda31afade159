/*
 * Builds the shared, read-only Client from its configuration. Client::create runs the steps in a
 * fixed order: it loads the roster (the caller's file merged over the shipped one, or the built-in
 * one), holds the passwords of every base_url a request may reach, checks the declared providers
 * against that roster, creates the HTTP client and resolves each provider's credential.
 * resolve_credentials relies on that order, because it looks up declared names without checking
 * them again. The lookups at the end only read the finished client.
 */
#include "core/client.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>

#include "roster/auth/cloud_token.hpp"
#include "json/utf8.hpp"
#include "base/limits.hpp"
#include "base/log.hpp"
#include "roster/registry/loader.hpp"
#include "roster/registry/rules.hpp"
#include "roster/registry/url.hpp"
#include "base/userinfo.hpp"

namespace norvane {
namespace {

// These are log targets that tag each event with the part of construction it comes from.
constexpr std::string_view kClientTarget = "norvane::client";
constexpr std::string_view kRegistryTarget = "norvane::registry";
constexpr std::string_view kCredentialsTarget = "norvane::credentials";

// Warns about key variables that two providers of the merged roster both read.
void report_shared_variables(const registry::Registry& roster, std::string_view roster_name) {
  // Maps each variable to the last provider seen reading it. Keys view the roster's strings, so
  // they live as long as `roster` does.
  std::map<std::string_view, std::string_view> claimed;  // variable -> provider
  std::vector<std::string> texts;
  // Providers are walked in sorted order, so the warnings come out in a stable order from run to
  // run.
  for (std::string_view name : registry::sorted_keys(roster.providers)) {
    const auto& source = roster.find_provider(name)->credential;
    // Only credentials read from an environment variable can be claimed twice.
    if (source.kind != registry::CredentialSource::Kind::Env) continue;
    auto [it, inserted] = claimed.try_emplace(source.env_var, name);
    if (!inserted) {
      texts.push_back("`" + std::string(source.env_var) + "` is claimed by both `" + std::string(it->second) + "` and `" +
                      std::string(name) + "`");
      // Moving the claim on names each overlapping pair once. If a, b and c all read KEY, the
      // warnings are "a and b" and then "b and c".
      it->second = name;
    }
  }
  for (const auto& text : texts) {
    log::warn(kRegistryTarget,
              text + "; one will authenticate with the other's key, which is what you want only if they really do "
                     "share a credential",
              std::pair{"roster", roster_name});
  }
}

// The shipped roster merged with the caller's file, held to the rules of a merged roster and reported.
Result<std::shared_ptr<const registry::Registry>> load_roster_file(const std::string& path) {
  // A read error or an oversized file becomes InvalidRoster, prefixed with the path.
  auto text = auth::read_regular_file(path, limits::kMaxLocalFileBytes);
  if (!text.ok()) return fail(Error::invalid_roster(path + ": " + text.error()));
  // The UTF-8 check runs before any parsing, so a parser never sees invalid text.
  if (!json::is_valid_utf8(*text)) return fail(Error::invalid_roster(path + ": stream did not contain valid UTF-8"));

  // The shipped roster comes first and the caller's file second. The providers the file redefined
  // come back in `replaced`.
  const registry::RosterDocument documents[] = {{registry::kShippedRosterName, registry::embedded_specs_yaml},
                                                {path, *text}};
  auto loaded = registry::load_roster(documents);
  if (!loaded.ok()) return fail(Error::invalid_roster(std::move(loaded).error()));
  const registry::Registry& roster = *loaded->registry;
  // The rules apply to the merged roster, not to the caller's file alone.
  if (auto rules = registry::check_roster_file(roster, path); !rules.ok()) {
    return fail(Error::invalid_roster(std::move(rules).error()));
  }

  for (const auto& name : loaded->replaced) {
    log::warn(kRegistryTarget, "the roster file replaced a built-in provider entry, models included",
              std::pair{"provider", std::string_view(name)}, std::pair{"roster", std::string_view(path)});
  }
  report_shared_variables(roster, path);
  log::info(kRegistryTarget, "model roster loaded", std::pair{"roster", std::string_view(path)},
            std::pair{"providers", std::to_string(roster.providers.size())},
            std::pair{"models", std::to_string(roster.models.size())});
  return std::move(loaded->registry);
}

// Why a declared base_url cannot be sent to, or nothing. Only what would send a request somewhere other
// than an http(s) server is refused; the roster's shape rules do not apply to a declared address.
std::optional<std::string> declared_base_url_problem(const std::string& base_url) {
  // Every error text quotes base_url through without_url_credentials, so user-info and query
  // values never reach the message.
  auto url = registry::Url::parse(base_url);
  if (!url.ok()) {
    return "base_url `" + without_url_credentials(base_url) + "` is not a URL: " + url.error() +
           ". Write it whole, scheme included — `https://api.example.com/v1`";
  }
  if (url->scheme != "http" && url->scheme != "https") {
    return "base_url `" + without_url_credentials(base_url) + "` has scheme `" + url->scheme +
           "`, and norvane speaks HTTP";
  }
  return std::nullopt;
}

// The passwords of every base_url a request may go to: the roster's, and those the configuration declares.
std::vector<secrets::Hold> hold_base_url_passwords(const ClientConfig& config, const registry::Registry& roster) {
  // Each URL gets one Hold. Every roster provider is held, declared or not, plus each declared
  // override.
  std::vector<secrets::Hold> held;
  const auto hold = [&](std::string_view url) {
    held.push_back(hold_userinfos(url));
  };
  for (const auto& [name, provider] : roster.providers) hold(provider.base_url);
  if (config.providers)
    for (const auto& [name, declared] : *config.providers)
      if (declared.base_url) hold(*declared.base_url);
  return held;
}

Result<Unit> check_declared_providers(const ClientConfig& config, const registry::Registry& roster) {
  if (!config.providers) return Unit{};
  // An empty declared map is allowed, with only a warning. A missing map means the whole roster is
  // served.
  if (config.providers->empty()) {
    log::warn(kClientTarget,
              "`providers` is declared and empty, so no request can be routed; leave it absent to serve norvane's "
              "whole roster");
    return Unit{};
  }
  // All names are checked before any base_url. An unknown provider is therefore reported even when
  // another entry's base_url is also bad.
  for (const auto& [name, declared] : *config.providers) {
    if (roster.find_provider(name)) continue;
    // This list is built at most once, because the loop returns on the first unknown name.
    std::string known;
    for (std::string_view provider : registry::sorted_keys(roster.providers)) {
      if (!known.empty()) known += ", ";
      known += provider;
    }
    return fail(Error::invalid_input("providers: `" + name + "` is not a provider norvane serves; the roster has " +
                                     known));
  }
  for (const auto& [name, declared] : *config.providers) {
    if (!declared.base_url) continue;
    if (auto problem = declared_base_url_problem(*declared.base_url)) {
      return fail(Error::invalid_input("providers: `" + name + "`: " + *problem));
    }
  }
  return Unit{};
}

CredentialMap resolve_credentials(const ClientConfig& config, const registry::Registry& roster,
                                  const auth::EnvLookup& env,
                                  const std::shared_ptr<auth::TokenProvider>& cloud_tokens) {
  CredentialMap credentials;
  auto resolve = [&](const registry::ProviderSpec& provider, const ProviderConfig* declared) {
    if (auto credential = resolve_credential(provider, declared, env, cloud_tokens)) {
      credentials.emplace(provider.name, std::move(*credential));
    }
  };
  if (config.providers) {
    // The dereference is safe only because check_declared_providers has already confirmed that
    // every declared name is in the roster.
    for (const auto& [name, declared] : *config.providers) resolve(*roster.find_provider(name), &declared);
  } else {
    // With nothing declared, every roster provider is tried with no override, in sorted order.
    for (std::string_view name : registry::sorted_keys(roster.providers)) resolve(*roster.find_provider(name), nullptr);
  }

  // A client with no credentials is still built. Only requests fail later.
  if (credentials.empty()) {
    log::warn(kCredentialsTarget,
              "no provider API keys found; every request will fail until one is set in the environment or declared "
              "under `providers`");
  } else if (log::enabled()) {
    std::string names = "[";
    for (std::string_view name : sorted_provider_names(credentials)) {
      // A size above 1 means a name already follows the opening bracket, so a separator is needed.
      if (names.size() > 1) names += ", ";
      append_debug_quoted(names, name);
    }
    names += ']';
    log::info(kCredentialsTarget, "providers available", std::pair{"providers", std::move(names)});
  }
  return credentials;
}

}  // namespace

Result<std::shared_ptr<const Client>> Client::create(ClientConfig config) {
  // Reads the real process environment and the default cloud token source.
  return create(std::move(config), auth::process_env(), auth::cloud_token_source());
}

Result<std::shared_ptr<const Client>> Client::create(ClientConfig config, const auth::EnvLookup& env,
                                                     const std::shared_ptr<auth::TokenProvider>& cloud_tokens) {
  // An explicit specs_path wins even when empty; the variable counts only when set, UTF-8 and not empty.
  std::optional<std::string> path = config.specs_path ? config.specs_path : auth::env_text(env, "NORVANE_SPECS");
  // Without a path, the built-in roster is used and no file is read.
  auto loaded = path ? load_roster_file(*path) : registry::builtin_registry();
  if (!loaded) return fail(std::move(loaded).error());
  std::shared_ptr<const registry::Registry> roster = std::move(*loaded);
  // The passwords are held before any check can fail and before the HTTP client exists.
  std::vector<secrets::Hold> held = hold_base_url_passwords(config, *roster);

  if (auto declared = check_declared_providers(config, *roster); !declared) return fail(std::move(declared).error());

  // The client gets the configuration's total timeout and the proxies named in the environment.
  // Its creation failure is reported as Internal.
  auto http = runtime::HttpClient::create(
      runtime::HttpClientOptions{.total_timeout = config.timeout(), .use_environment_proxies = true});
  if (!http.ok()) return fail(Error::internal(std::move(http).error().message));

  CredentialMap credentials = resolve_credentials(config, *roster, env, cloud_tokens);
  // Every part moves into the client. From here on, `held` keeps the base_url passwords for as
  // long as the client lives.
  return std::make_shared<const Client>(
      Client{std::move(config), std::move(http).value(), std::move(credentials), std::move(roster), std::move(held)});
}

// Returns null for a provider that yielded no credential, including one the roster has but that
// has no key.
const Credentials* Client::credential(std::string_view provider) const {
  auto it = credentials.find(provider);
  return it == credentials.end() ? nullptr : &it->second;
}

const ProviderConfig* Client::declared(std::string_view provider) const {
  // Returns null when nothing is declared, as well as when this provider is not declared.
  if (!config.providers) return nullptr;
  auto it = config.providers->find(std::string(provider));
  return it == config.providers->end() ? nullptr : &it->second;
}

// A configuration that fails to parse returns its own error, and create never runs.
Result<std::shared_ptr<const Client>> parse_client_config(std::string_view config_json) {
  auto config = ClientConfig::parse(config_json);
  if (!config) return fail(std::move(config).error());
  return Client::create(std::move(*config));
}

// Collects the map's names and sorts them in ascending byte order.
std::vector<std::string_view> sorted_provider_names(const CredentialMap& map) {
  std::vector<std::string_view> names;
  names.reserve(map.size());
  for (const auto& entry : map) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace norvane
