#pragma once
// The loaded roster: providers and models a client can route to. Immutable once built, shared by reference.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roster/registry/name_map.hpp"
#include "roster/registry/schema.hpp"

namespace norvane::registry {

// How a provider authenticates.
struct CredentialSource {
  enum class Kind : std::uint8_t {
    Env,           // an API key read from the variable `env_var`
    NoCredential,  // `auth: none`: nothing is sent
    OAuth,         // `auth: oauth`: a token from the cloud token source
    Unset,         // the roster records no way to authenticate
  };
  Kind kind = Kind::Unset;
  std::string_view env_var;  // interned; Env only (possibly empty)
};

struct ProviderSpec {
  std::string_view name;  // interned
  std::string base_url;   // as the roster wrote it
  CredentialSource credential;
};

struct ModelSpec {
  std::string provider;
  std::string upstream_model;  // `model`, or the key's last segment
  std::vector<Api> surfaces;   // as written, repetitions kept
  std::optional<std::string> deprecation_date;
  Capabilities capabilities;
};

struct Registry {
  NameMap<ProviderSpec> providers;
  NameMap<ModelSpec> models;  // keyed by the whole model key, such as "openai/gpt-5"

  const ProviderSpec* find_provider(std::string_view name) const {
    auto it = providers.find(name);
    return it == providers.end() ? nullptr : &it->second;
  }
  const ModelSpec* find_model(std::string_view key) const {
    auto it = models.find(key);
    return it == models.end() ? nullptr : &it->second;
  }
};

}  // namespace norvane::registry
