#pragma once
// The rules that relate a roster's values to one another. Each returns the rule's message, or nothing when
// the value passes; callers add the provider or model name and the document name in front.
#include <optional>
#include <string>
#include <string_view>

#include "roster/registry/registry.hpp"
#include "roster/registry/schema.hpp"
#include "base/result.hpp"

namespace norvane::registry {

// Provider names: not empty, one segment.
std::optional<std::string> check_provider_name(std::string_view name);

// A provider's credential source from its `env_api_key` and `auth` (the variable name interned), or the
// message refusing both together ("`{name}`: ...").
Expected<CredentialSource, std::string> credential_source(std::string_view name, const ProviderEntry& entry);

// A model key under `provider`: the provider's prefix, something after it, no empty segment, no `*`.
std::optional<std::string> check_model_key(std::string_view provider, std::string_view key);

// The upstream model name: `model` when given, else the key's last segment.
std::string upstream_model_name(std::string_view key, const std::optional<std::string>& model);

// A base_url: not empty, no trailing `/`, a URL, http or https, no query, no fragment. The same check serves
// a base_url declared in the client configuration.
std::optional<std::string> check_base_url(std::string_view base_url);

// The rules a roster merged from a caller's file is held to, in their order; the message is
// "{roster_name}: {rule message}".
Expected<Unit, std::string> check_roster_file(const Registry& registry, std::string_view roster_name);

}  // namespace norvane::registry
