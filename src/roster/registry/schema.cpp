/*
 * Reads a roster YAML document into a `RegistryFile`, checking shape and types strictly.
 * `read_registry_file` starts at the root. `read_record` reads fixed-field structs and
 * `read_name_map` reads maps keyed by provider or model name. Scalar readers handle strings,
 * counts, enums and optional values. Every reader first follows aliases through the shared
 * `YamlReader`, calls `enter` before walking a node's children and `leave` after them, and
 * brackets each child with `push_key` or `push_index` and `pop` so an error message can name its
 * path. The first failure returns at once as a `YamlError` through `Status`.
 */
#include "roster/registry/schema.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "base/userinfo.hpp"
#include "json/writer.hpp"
#include "roster/registry/strict.hpp"

namespace norvane::registry {
namespace {

using Status = Expected<Unit, YamlError>;

// Built at compile time in the protocol table's order, so an `Api`'s numeric value indexes its
// roster name here and `read_enum`'s matched index casts back to the right `Api`.
constexpr std::array<std::string_view, kApiCount> kApiNames = [] {
  std::array<std::string_view, kApiCount> out{};
  for (std::size_t i = 0; i < kApiCount; ++i) out[i] = protocol::kApiTable[i].api.name;
  return out;
}();
// Position is the enum value: index 0 becomes `Auth::None` and index 1 becomes `Auth::OAuth`
// through `read_enum`'s cast.
constexpr std::array<std::string_view, 2> kAuthNames = {"none", "oauth"};

// The root record's only field, which `read_registry_file` marks as required.
constexpr std::array<std::string_view, 1> kRegistryFileFields = {"providers"};
// The index of each name is what `read_provider_entry`'s switch dispatches on: 0 base_url (the
// required field), 1 env_api_key, 2 auth, and any other value models.
constexpr std::array<std::string_view, 4> kProviderEntryFields = {"base_url", "env_api_key", "auth", "models"};
// The indices match `read_model_entry`'s switch, and index 0, supported_apis, is required.
constexpr std::array<std::string_view, 4> kModelEntryFields = {"supported_apis", "model", "capabilities",
                                                               "deprecation_date"};
constexpr std::array<std::string_view, 1> kSupportedApiFields = {"api"};
// Index 0 and 1 select the input and output limits in `read_capabilities`, and anything else
// selects the concurrency limit.
constexpr std::array<std::string_view, 3> kCapabilitiesFields = {"max_input_tokens", "max_output_tokens",
                                                                 "max_concurrent_requests"};

constexpr std::string_view kString = "a string";
constexpr std::string_view kMap = "a map";
constexpr std::string_view kTagged = "a YAML tag starting with '!'";

// Reads a record: a mapping's entries matched against the record's field names, or an empty value read as a
// mapping with no entries. `on_field(index, value_node)` reads one field's value. At most one field is required.
template <std::size_t N, class OnField>
Status read_record(YamlReader& r, YamlNode node, std::string_view expected,
                   const std::array<std::string_view, N>& fields, std::optional<std::size_t> required,
                   OnField&& on_field) {
  // An alias is resolved before any check, so an aliased mapping is read like an inline one.
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  if (n->is_empty_value()) {
    // An empty value with a required field fails as that field missing, e.g. `acme:` with nothing
    // under it gives "missing field `base_url`".
    if (required) return fail(r.error(*n, missing_field(fields[*required])));
    return Unit{};
  }
  if (!n->is_mapping()) return fail(r.invalid_type(*n, expected));
  if (auto s = r.enter(*n); !s) return s;
  std::array<bool, N> seen{};
  // A mapping's children alternate key and value, so each step skips two siblings and the value is
  // `k.next_sibling()`.
  for (YamlNode k = n->first_child(); !k.is_end(); k = k.next_sibling().next_sibling()) {
    auto key = r.follow(k);
    if (!key) return fail(std::move(key).error());
    if (!key->is_scalar()) return fail(r.invalid_type(*key, "field identifier"));
    std::size_t index = 0;
    while (index < N && fields[index] != key->text()) ++index;
    if (index == N) return fail(r.error(*key, unknown_field(key->text(), expected_names(fields))));
    // A repeated field is caught by index and reported at the mapping node, not at the second key.
    if (seen[index]) return fail(r.error(*n, duplicate_field(fields[index])));
    seen[index] = true;
    // `pop` runs before the status is checked, so the path stack is restored on both success and
    // failure.
    r.push_key(fields[index]);
    auto s = on_field(index, k.next_sibling());
    r.pop();
    if (!s) return s;
  }
  r.leave();
  // Absence is checked only after every key was read, e.g. a model with only `model: x` fails with
  // "missing field `supported_apis`".
  if (required && !seen[*required]) return fail(r.error(*n, missing_field(fields[*required])));
  return Unit{};
}

// Optional values: a YAML null (after following an alias) is absent; anything else goes to `read`.
template <class T, class Read>
Status read_optional(YamlReader& r, YamlNode node, std::optional<T>& out, Read&& read) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  // A null becomes an absent value. Any other node is read into a freshly emplaced default value.
  if (n->is_null()) {
    out.reset();
    return Unit{};
  }
  return read(*n, out.emplace());
}

Status read_roster_text(YamlReader& r, YamlNode node, std::string& out) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  // A locally tagged scalar is refused as not a string, so a tag cannot be read as text.
  if (!n->is_scalar() || n->event().tag == YamlTag::Local) return fail(r.invalid_type(*n, kString));
  out.assign(n->text());
  return Unit{};
}

// A base_url is written out by hand, and a stray space, tab or control byte in it would otherwise pass the URL
// checks (the parser trims or encodes them) and only fail each request sent to it.
Status read_base_url(YamlReader& r, YamlNode node, std::string& out) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  if (auto s = read_roster_text(r, *n, out); !s) return s;
  // This finds the first byte at or below 0x20 (space, tab and every C0 control) or DEL 0x7F.
  auto bad = std::find_if(out.begin(), out.end(), [](char ch) {
    auto b = static_cast<unsigned char>(ch);
    return b <= 0x20 || b == 0x7F;
  });
  if (bad == out.end()) return Unit{};
  // Only the first offending byte is named, e.g. 0x0B gives "the control byte 0x0B" from its high
  // nibble 0 and low nibble B.
  auto b = static_cast<unsigned char>(*bad);
  std::string what;
  if (b == ' ') {
    what = "a space";
  } else if (b == '\t') {
    what = "a tab";
  } else {
    constexpr char kHex[] = "0123456789ABCDEF";
    what = "the control byte 0x";
    what += kHex[b >> 4];
    what += kHex[b & 0xF];
  }
  std::string m = "base_url ";
  // The URL is quoted after passing through `without_url_credentials`, not as written.
  json::append_quoted(m, without_url_credentials(out));
  m += " holds " + what +
       "; an address carries no spaces, tabs or control bytes — remove it, or percent-encode one that belongs in "
       "the path (a space is `%20`)";
  return fail(r.error(*n, std::move(m)));
}

Status read_optional_roster_string(YamlReader& r, YamlNode node, std::optional<std::string>& out) {
  return read_optional(r, node, out, [&](YamlNode n, std::string& v) { return read_roster_text(r, n, v); });
}

Status read_optional_capacity(YamlReader& r, YamlNode node, std::optional<std::uint32_t>& out) {
  return read_optional(r, node, out, [&](YamlNode n, std::uint32_t& v) -> Status {
    std::uint64_t value;
    // The count is parsed into 64 bits first so a value just past the u32 range can be reported by
    // number, e.g. 4294967296 gives "invalid value: integer `4294967296`, expected u32".
    if (!parse_yaml_count(n, value)) return fail(r.invalid_type(n, "u32"));
    if (value > std::numeric_limits<std::uint32_t>::max())
      return fail(r.error(n, invalid_value("integer `" + std::to_string(value) + "`", "u32")));
    v = static_cast<std::uint32_t>(value);
    return Unit{};
  });
}

// An enumeration: a scalar naming a variant, or a tag naming one on an empty value.
template <class E, std::size_t N>
Status read_enum(YamlReader& r, YamlNode node, const std::array<std::string_view, N>& names, E& out) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  std::string_view name;
  // A local tag supplies the variant name from `local_tag()`. An untagged scalar supplies its
  // text. Anything else is refused with `kTagged` as the expectation.
  bool tagged = n->event().tag == YamlTag::Local;
  if (tagged) name = n->local_tag();
  else if (n->is_scalar()) name = n->text();
  else return fail(r.invalid_type(*n, kTagged));
  std::size_t index = 0;
  while (index < N && names[index] != name) ++index;
  if (index == N) return fail(r.error(*n, unknown_variant(name, expected_names(names))));
  // A tag names a variant that carries nothing, so what it tags must be empty.
  if (tagged && !n->holds_null_text()) {
    return fail(r.error(*n, "invalid type: " + describe_yaml_node(*n, true) + ", expected unit variant"));
  }
  // This cast relies on the names array listing the variants in enum order.
  out = static_cast<E>(index);
  return Unit{};
}

Status read_api(YamlReader& r, YamlNode node, Api& out) { return read_enum(r, node, kApiNames, out); }
Status read_auth(YamlReader& r, YamlNode node, Auth& out) { return read_enum(r, node, kAuthNames, out); }

Status read_optional_auth(YamlReader& r, YamlNode node, std::optional<Auth>& out) {
  return read_optional(r, node, out, [&](YamlNode n, Auth& v) { return read_auth(r, n, v); });
}

Status read_capabilities(YamlReader& r, YamlNode node, Capabilities& out) {
  return read_record(r, node, "struct Capabilities", kCapabilitiesFields, std::nullopt,
                     [&](std::size_t field, YamlNode value) {
                       // The field index picks which of the three limits the value is read into.
                       auto& limit = field == 0   ? out.max_input_tokens
                                     : field == 1 ? out.max_output_tokens
                                                  : out.max_concurrent_requests;
                       return read_optional_capacity(r, value, limit);
                     });
}

Status read_supported_api(YamlReader& r, YamlNode node, SupportedApi& out) {
  return read_record(r, node, "struct SupportedApi", kSupportedApiFields, 0,
                     [&](std::size_t, YamlNode value) { return read_api(r, value, out.api); });
}

Status read_supported_apis(YamlReader& r, YamlNode node, std::vector<SupportedApi>& out) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  // An empty value leaves the list empty, with no error.
  if (n->is_empty_value()) return Unit{};
  if (!n->is_sequence()) return fail(r.invalid_type(*n, "a sequence"));
  if (auto s = r.enter(*n); !s) return s;
  std::size_t i = 0;
  for (YamlNode item = n->first_child(); !item.is_end(); item = item.next_sibling(), ++i) {
    r.push_index(i);
    // The element is appended before it is read, and the index pushed just before it lets an error
    // name the item's position.
    auto s = read_supported_api(r, item, out.emplace_back());
    r.pop();
    if (!s) return s;
  }
  r.leave();
  return Unit{};
}

// A map from names to records. Two keys whose texts are equal but whose YAML values differ (`1` and "1")
// would slip past the document's repeated-key check and silently overwrite each other here, so they are
// refused the same way.
template <class V, class ReadValue>
Status read_name_map(YamlReader& r, YamlNode node, NameMap<V>& out, ReadValue&& read_value) {
  auto n = r.follow(node);
  if (!n) return fail(std::move(n).error());
  if (n->is_empty_value()) return Unit{};
  if (!n->is_mapping()) return fail(r.invalid_type(*n, kMap));
  if (auto s = r.enter(*n); !s) return s;
  for (YamlNode k = n->first_child(); !k.is_end(); k = k.next_sibling().next_sibling()) {
    auto key = r.follow(k);
    if (!key) return fail(std::move(key).error());
    // Keys must be untagged scalars because they become name strings.
    if (!key->is_scalar() || key->event().tag == YamlTag::Local) return fail(r.invalid_type(*key, kString));
    std::string_view name = key->text();
    // The check is against names already stored, so a key written `1` and another written "1" both
    // have the text "1" and the second is refused at the mapping node.
    if (out.find(name) != out.end()) {
      std::string m = "duplicate entry with key ";
      json::append_quoted(m, name);
      return fail(r.error(*n, std::move(m)));
    }
    // The value is read into a local and moved into the map only after it reads without error.
    V value{};
    r.push_key(name);
    auto s = read_value(k.next_sibling(), value);
    r.pop();
    if (!s) return s;
    out.emplace(std::string(name), std::move(value));
  }
  r.leave();
  return Unit{};
}

Status read_model_entry(YamlReader& r, YamlNode node, ModelEntry& out) {
  return read_record(r, node, "struct ModelEntry", kModelEntryFields, 0, [&](std::size_t field, YamlNode value) {
    switch (field) {
      case 0: return read_supported_apis(r, value, out.supported_apis);
      case 1: return read_optional_roster_string(r, value, out.model);
      case 2: return read_capabilities(r, value, out.capabilities);
      // Index 3, deprecation_date, is the only field that reaches the default case.
      default: return read_optional_roster_string(r, value, out.deprecation_date);
    }
  });
}

Status read_models_map(YamlReader& r, YamlNode node, NameMap<ModelEntry>& out) {
  return read_name_map(r, node, out, [&](YamlNode value, ModelEntry& m) { return read_model_entry(r, value, m); });
}

Status read_optional_models(YamlReader& r, YamlNode node, std::optional<NameMap<ModelEntry>>& out) {
  // Through `read_optional`, `models:` with a null value stays absent, while `models: {}` gives a
  // present empty map.
  return read_optional(r, node, out, [&](YamlNode n, NameMap<ModelEntry>& m) { return read_models_map(r, n, m); });
}

Status read_provider_entry(YamlReader& r, YamlNode node, ProviderEntry& out) {
  return read_record(r, node, "struct ProviderEntry", kProviderEntryFields, 0,
                     [&](std::size_t field, YamlNode value) {
                       switch (field) {
                         // base_url gets the byte check in `read_base_url` on top of the plain
                         // string read.
                         case 0: return read_base_url(r, value, out.base_url);
                         case 1: return read_optional_roster_string(r, value, out.env_api_key);
                         case 2: return read_optional_auth(r, value, out.auth);
                         default: return read_optional_models(r, value, out.models);
                       }
                     });
}

Status read_providers_map(YamlReader& r, YamlNode node, NameMap<ProviderEntry>& out) {
  return read_name_map(r, node, out,
                       [&](YamlNode value, ProviderEntry& p) { return read_provider_entry(r, value, p); });
}

}  // namespace

// The enum value indexes `kApiNames` directly, so this follows the protocol table's order.
std::string_view api_name(Api api) { return kApiNames[static_cast<std::size_t>(api)]; }
std::string_view api_variant_name(Api api) { return protocol::api_entry(api).api.variant; }

Expected<RegistryFile, YamlError> read_registry_file(YamlReader& reader) {
  RegistryFile file;
  // The root is held to the same record rules, so an empty document fails as "missing field
  // `providers`".
  auto s = read_record(reader, reader.root(), "struct RegistryFile", kRegistryFileFields, 0,
                       [&](std::size_t, YamlNode value) { return read_providers_map(reader, value, file.providers); });
  if (!s) return fail(std::move(s).error());
  return file;
}

}  // namespace norvane::registry
