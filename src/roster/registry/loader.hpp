#pragma once
// Turning roster documents into the loaded roster: parse each document, merge providers (a later document's
// provider replaces an earlier one of the same name whole), apply the loader's rules, build the Registry.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.hpp"
#include "roster/registry/registry.hpp"
#include "base/result.hpp"

namespace norvane::registry {

// The shipped roster's text, compiled into the library from specs.yaml.
extern const std::string_view embedded_specs_yaml;
// The shipped roster's name in every message.
inline constexpr std::string_view kShippedRosterName = "specs.yaml";

// A roster document: its name (used only in messages) and its YAML text.
struct RosterDocument {
  std::string_view name;
  std::string_view text;
};

struct LoadedRoster {
  std::shared_ptr<const Registry> registry;
  // Providers that a later document replaced, ascending, once per replacing document.
  std::vector<std::string> replaced;
};

// Loads the documents in order. A failure is one message, prefixed with the offending document's name. Never
// logs: what a replacement means is the caller's to say.
Expected<LoadedRoster, std::string> load_roster(std::span<const RosterDocument> documents);

// The roster of the shipped document alone, loaded on the first call and shared for the rest of the process.
// It cannot fail in a correct build; if it did, the failure is InvalidRoster with load_roster's message.
Result<std::shared_ptr<const Registry>> builtin_registry();

}  // namespace norvane::registry
