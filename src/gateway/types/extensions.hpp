#pragma once
// Wire fields that the neutral model does not name, filed by namespace: a protocol's (its descriptor's
// extension_namespace) or a provider's roster name. Readers stash under their protocol's namespace; renderers restore their own
// namespace, then the provider's, never the other protocol's.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/tristate.hpp"
#include "json/value.hpp"
#include "protocol/protocols.hpp"

namespace norvane::gateway {

// The caller's own protocol's namespace: the neutral request is read from its wire.
inline constexpr std::string_view kOpenAiCompatNamespace =
    protocol::openai_compat::Descriptor::data.extension_namespace;

// Kept sorted by namespace (byte order), one value per namespace. Nearly every record holds zero or one
// namespace, so a small sorted vector serves and an empty one allocates nothing.
class Extensions {
 public:
  struct Entry {
    std::string name;
    json::Value value;
    friend bool operator==(const Entry&, const Entry&) = default;
  };

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }
  const Entry* begin() const noexcept { return entries_.data(); }
  const Entry* end() const noexcept { return entries_.data() + entries_.size(); }

  const json::Value* find(std::string_view name) const;
  json::Value* find(std::string_view name);
  // Sets the namespace's value, replacing a present one.
  void put(std::string_view name, json::Value value);

  friend bool operator==(const Extensions&, const Extensions&) = default;

 private:
  std::vector<Entry> entries_;
};

// The kept wire fields of an OpenAI-compatible record: the "openai_compat" entries, then those of the
// provider's namespace (unless the provider key is a protocol's namespace), a repeated key keeping its first place and
// taking the later value. A namespace whose value is not an object is ignored.
json::Object restore_openai_compat_extensions(Extensions ext, std::string_view provider);

// A reader's leftover object: empty gives empty extensions, anything else the one namespace "openai_compat".
Extensions stash_openai_compat_extensions(json::Object leftover);

// ---- kept objects -------------------------------------------------------------------------------------------

// Takes `key` out of `o` by swapping (the last member moves into its slot); nullopt when absent.
std::optional<json::Value> take_key(json::Object& o, std::string_view key);

// Absent inserts nothing; null inserts null; a float inserts the number, or null when it is not finite.
void insert_optional_float(json::Object& o, std::string_view key, const json::Tristate<double>& value);

// The value as a u32 when it is a non-negative JSON integer (written without fraction or exponent) no larger
// than 2^32 - 1.
std::optional<std::uint32_t> u32_of(const json::Value& v) noexcept;

// A taken index: a non-negative JSON integer cut to its low 32 bits, else `fallback`.
std::uint32_t index_or(const std::optional<json::Value>& taken, std::uint32_t fallback) noexcept;

}  // namespace norvane::gateway
