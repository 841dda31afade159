#pragma once
// The core client: built once from a ClientConfig, read-only afterwards, shared by every call in flight.
// Construction picks the roster, checks the declared providers, builds the one HTTP client and resolves each
// provider's credential once; it reads at most one file and the environment and makes no network request.
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "roster/auth/environment.hpp"
#include "roster/auth/token_cache.hpp"
#include "roster/config.hpp"
#include "roster/credentials.hpp"
#include "errors/error.hpp"
#include "roster/registry/registry.hpp"
#include "base/result.hpp"
#include "base/secrets.hpp"
#include "http/runtime/http_client.hpp"

namespace norvane {

// Keyed by the roster's interned provider name; only providers that yielded a credential.
using CredentialMap = std::map<std::string_view, Credentials>;

struct Client {
  ClientConfig config;
  runtime::HttpClient http;
  CredentialMap credentials;
  std::shared_ptr<const registry::Registry> registry;
  // The passwords of the base_urls its requests go to, held while the client lives (secrets.hpp), and so while a
  // call that holds the client lives (CallHolds).
  std::vector<secrets::Hold> held;

  // Builds a client from its configuration (the construction the rest of the library calls `new`, a word C++
  // keeps for itself). Fails with InvalidRoster, InvalidInput or Internal.
  static Result<std::shared_ptr<const Client>> create(ClientConfig config);
  // As above, reading variables through `env` and giving `auth: oauth` providers `cloud_tokens`.
  static Result<std::shared_ptr<const Client>> create(ClientConfig config, const auth::EnvLookup& env,
                                                      const std::shared_ptr<auth::TokenProvider>& cloud_tokens);

  // The provider's credential, or null when it has none.
  const Credentials* credential(std::string_view provider) const;
  // The provider's entry under `providers`, or null when it is not declared (or nothing is).
  const ProviderConfig* declared(std::string_view provider) const;
};

// Reads the configuration text and builds the client; a configuration that cannot be read is its
// InvalidInput error, and no client is built.
Result<std::shared_ptr<const Client>> parse_client_config(std::string_view config_json);

// The map's provider names in ascending byte order.
std::vector<std::string_view> sorted_provider_names(const CredentialMap& map);

}  // namespace norvane
