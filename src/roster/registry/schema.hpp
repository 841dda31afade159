#pragma once
// The roster schema: the records a roster document is written in, and their strict readers. The readers check
// shape and types only; the rules relating values to one another are the loader's (rules.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/protocols.hpp"
#include "roster/registry/name_map.hpp"
#include "roster/registry/yaml_reader.hpp"
#include "base/result.hpp"

namespace norvane::registry {

// A surface a model may serve: every protocol's surfaces, in the protocol table's order.
using protocol::Api;
using protocol::kApiCount;

// The name in roster files, such as "openai_compat_chat_completions".
std::string_view api_name(Api api);
// The variant's own name, such as "OpenAiCompatChatCompletions".
std::string_view api_variant_name(Api api);

// A provider's authentication mode.
enum class Auth : std::uint8_t { None, OAuth };

// Published limits; recorded, never enforced.
struct Capabilities {
  std::optional<std::uint32_t> max_input_tokens;
  std::optional<std::uint32_t> max_output_tokens;
  std::optional<std::uint32_t> max_concurrent_requests;
};

struct SupportedApi {
  Api api;
};

struct ModelEntry {
  std::vector<SupportedApi> supported_apis;
  std::optional<std::string> model;
  Capabilities capabilities;
  std::optional<std::string> deprecation_date;
};

struct ProviderEntry {
  std::string base_url;
  std::optional<std::string> env_api_key;
  std::optional<Auth> auth;
  std::optional<NameMap<ModelEntry>> models;  // absent differs from an empty map
};

struct RegistryFile {
  NameMap<ProviderEntry> providers;
};

// Reads the document's root node as a `RegistryFile`.
Expected<RegistryFile, YamlError> read_registry_file(YamlReader& reader);

}  // namespace norvane::registry
