/*
 * Loads roster documents in two passes. The first parses each YAML text into a RegistryFile and
 * records, per provider name, the entry from the last document that names it. The second walks the
 * surviving entries in name order, applies the provider-name, credential and model-key rules, and
 * fills a new Registry. Any failure stops the load with one message led by the name of the
 * document whose entry failed. The shipped roster goes through the same path once, and its
 * outcome, success or failure, is kept for the process.
 */
#include "roster/registry/loader.hpp"

#include <algorithm>

#include "roster/registry/interning.hpp"
#include "roster/registry/rules.hpp"
#include "roster/registry/schema.hpp"
#include "roster/registry/yaml_reader.hpp"

namespace norvane::registry {
namespace {

std::string prefixed(std::string_view name, std::string_view message) {
  std::string s(name);
  s += ": ";
  s += message;
  return s;
}

struct Stored {
  const ProviderEntry* entry;
  std::size_t document;
};

}  // namespace

Expected<LoadedRoster, std::string> load_roster(std::span<const RosterDocument> documents) {
  // First pass: every document read whole, then merged provider by provider.
  std::vector<RegistryFile> files;
  // Without the reserve, a later emplace_back could reallocate and move earlier files, leaving the
  // entry pointers kept in `stored` dangling.
  files.reserve(documents.size());  // the merge below points into these files
  NameMap<Stored> stored;
  LoadedRoster out;
  for (std::size_t i = 0; i < documents.size(); ++i) {
    auto doc = YamlDocument::load(documents[i].text);
    if (!doc) return fail(prefixed(documents[i].name, doc.error().to_string()));
    YamlReader reader(*doc);
    auto file = read_registry_file(reader);
    if (!file) return fail(prefixed(documents[i].name, file.error().to_string()));
    const RegistryFile& f = files.emplace_back(std::move(*file));
    for (const auto& [name, entry] : f.providers) {
      auto [it, inserted] = stored.try_emplace(name, Stored{&entry, i});
      if (!inserted) {
        // A later document's entry wins whole, and the earlier one's models are never read. Three
        // documents that each name `openai` leave `openai` twice in `replaced`.
        it->second = Stored{&entry, i};
        out.replaced.push_back(name);
      }
    }
  }

  // Second pass: the rules, provider by provider in name order, models in key order.
  auto registry = std::make_shared<Registry>();
  for (std::string_view name : sorted_keys(stored)) {
    const Stored& s = stored.find(name)->second;
    std::string_view doc_name = documents[s.document].name;
    // Rules run only on the winning entry, so a replaced entry is never checked, and a failure
    // names the document that supplied the winner.
    if (auto message = check_provider_name(name)) return fail(prefixed(doc_name, *message));
    auto credential = credential_source(name, *s.entry);
    if (!credential) return fail(prefixed(doc_name, credential.error()));
    if (s.entry->models) {
      // Walking sorted keys makes the first reported failure the same on every run, even though
      // each map has its own hash key.
      for (std::string_view key : sorted_keys(*s.entry->models)) {
        if (auto message = check_model_key(name, key)) {
          return fail(prefixed(doc_name, "`" + std::string(key) + "`: " + *message));
        }
        const ModelEntry& m = s.entry->models->find(key)->second;
        ModelSpec spec;
        spec.provider = std::string(name);
        spec.upstream_model = upstream_model_name(key, m.model);
        spec.surfaces.reserve(m.supported_apis.size());
        for (const SupportedApi& api : m.supported_apis) spec.surfaces.push_back(api.api);
        spec.deprecation_date = m.deprecation_date;
        spec.capabilities = m.capabilities;
        registry->models.emplace(std::string(key), std::move(spec));
      }
    }
    // The name is interned, so the view stays valid after `stored`, `files` and this registry are
    // gone.
    ProviderSpec provider{intern(name), s.entry->base_url, *credential};
    registry->providers.emplace(std::string(name), std::move(provider));
  }
  std::sort(out.replaced.begin(), out.replaced.end());
  out.registry = std::move(registry);
  return out;
}

Result<std::shared_ptr<const Registry>> builtin_registry() {
  // Built by the first caller while any others wait; kept for the life of the process.
  static const auto* loaded = [] {
    RosterDocument shipped{kShippedRosterName, embedded_specs_yaml};
    auto result = load_roster(std::span<const RosterDocument>(&shipped, 1));
    using Outcome = Expected<std::shared_ptr<const Registry>, std::string>;
    // The failure is cached too: every later call reports the same message without loading again.
    if (!result) return new Outcome(fail(std::move(result).error()));
    return new Outcome(std::move(result->registry));
  }();
  if (!loaded->ok()) return fail(Error::invalid_roster(loaded->error()));
  return loaded->value();
}

}  // namespace norvane::registry
