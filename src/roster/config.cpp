#include "roster/config.hpp"

#include <array>

#include "json/reader.hpp"
#include "json/source.hpp"
#include "base/limits.hpp"
#include "http/runtime/runtime.hpp"
#include "roster/registry/strict.hpp"

namespace norvane {
namespace {

using json::ReadError;
using json::Reader;
using json::ReadStatus;
using registry::expected_names;

// One key of a configuration record: its name and how its value is read into the record. A table's order is
// also the order of the record's positional form.
template <class Record>
struct ConfigField {
  std::string_view name;
  ReadStatus (*read)(Reader&, Record&);
};

// The value at the cursor is not what `expected` names. A scalar is consumed so the message can quote it; an
// array or object is named at its opening bracket.
ReadError type_error(Reader& r, std::string_view expected) {
  char c = r.peek();
  if (c == '[' || c == '{') {
    return r.fail_at_peeked(json::type_message(c == '[' ? "sequence" : "map", expected));
  }
  auto v = r.read_value();
  if (!v) return std::move(v).error();
  std::string found = v->kind() == json::Value::Kind::F64
                          ? "floating point `" + registry::float_with_point(v->as_f64()) + "`"
                          : json::found_text(*v);
  return r.fail_here(json::type_message(found, expected));
}

// As type_error, where the value may be a key put in the wrong place: a string or a number found there is
// named by its kind alone, so the message never carries a secret into a log.
ReadError secret_type_error(Reader& r, std::string_view expected) {
  char c = r.peek();
  if (c != '"' && c != '-' && (c < '0' || c > '9')) return type_error(r, expected);
  auto v = r.read_value();
  if (!v) return std::move(v).error();
  std::string_view kind = v->kind() == json::Value::Kind::String ? "string"
                          : v->kind() == json::Value::Kind::F64  ? "floating point"
                                                                 : "integer";
  return r.fail_here(json::type_message(std::string(kind) + " (value withheld)", expected));
}

ReadStatus read_optional_string(Reader& r, std::optional<std::string>& out, std::string_view expected,
                                bool secret = false) {
  char c = r.peek();
  if (c == 'n') {
    out.reset();
    return r.read_null();
  }
  if (c != '"') return fail(secret ? secret_type_error(r, expected) : type_error(r, expected));
  return r.read_string_into(out.emplace());
}

ReadStatus read_optional_seconds(Reader& r, std::optional<std::uint64_t>& out) {
  char c = r.peek();
  if (c == 'n') {
    out.reset();
    return r.read_null();
  }
  if (c != '-' && (c < '0' || c > '9')) return fail(type_error(r, "u64"));
  auto n = r.read_number();
  if (!n) return fail(std::move(n).error());
  switch (n->kind()) {
    case json::Value::Kind::U64:
      out = n->as_u64();
      return Unit{};
    case json::Value::Kind::I64:
      return fail(r.fail_here(registry::invalid_value(json::found_text(*n), "u64")));
    default:
      return fail(r.fail_here(
          json::type_message("floating point `" + registry::float_with_point(n->as_f64()) + "`", "u64")));
  }
}

// Where the next key of an object ends, when one follows and reads as a string: the offset just past its
// closing quote, with the key's text in `key`. `first` is the object's state as next_key keeps it.
std::optional<std::size_t> key_ahead(const Reader& r, bool first, std::string& scratch, std::string_view& key) {
  std::string_view text = r.text();
  std::size_t at = r.offset();
  auto skip_ws = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n' || text[at] == '\r' || text[at] == '\t')) ++at;
  };
  skip_ws();
  if (!first) {
    if (at == text.size() || text[at] != ',') return std::nullopt;
    ++at;
    skip_ws();
  }
  if (at == text.size() || text[at] != '"') return std::nullopt;
  Reader ahead(text.substr(at), r.depth());
  auto read = ahead.read_string(scratch);
  if (!read) return std::nullopt;
  key = *read;
  return at + ahead.offset();
}

// A record in its object form (keys matched byte for byte, an unknown key refused before its value, a key
// given twice refused even after a null) or its positional form (the fields' values in declaration order).
// `withhold` keeps a scalar found in the record's place out of the message (secret_type_error).
template <class Record, std::size_t N>
constexpr std::array<std::string_view, N> names_of(const std::array<ConfigField<Record>, N>& table) {
  std::array<std::string_view, N> names;
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return names;
}

template <class Record, std::size_t N>
ReadStatus read_strict_record(Reader& r, std::string_view name, const std::array<ConfigField<Record>, N>& table,
                              bool withhold, Record& out) {
  const std::array<std::string_view, N> fields = names_of(table);
  auto read_field = [&](std::size_t index) { return table[index].read(r, out); };
  char c = r.peek();
  if (c == '{') {
    if (auto s = r.begin_object(); !s) return s;
    std::array<bool, N> seen{};
    bool first = true;
    std::string scratch;
    for (;;) {
      // A refused key is reported where it ends, as soon as it is read: whatever follows it (a colon, a
      // value, or nothing at all) does not change the verdict.
      std::string_view ahead;
      if (auto key_end = key_ahead(r, first, scratch, ahead)) {
        std::size_t index = 0;
        while (index < N && fields[index] != ahead) ++index;
        if (index == N) {
          return fail(json::error_at(r.text(), *key_end, registry::unknown_field(ahead, expected_names(fields))));
        }
        if (seen[index]) return fail(json::error_at(r.text(), *key_end, registry::duplicate_field(fields[index])));
      }
      std::string_view key;
      auto more = r.next_key(first, scratch, key);
      if (!more) return fail(std::move(more).error());
      if (!*more) return Unit{};
      std::size_t index = 0;
      while (index < N && fields[index] != key) ++index;
      if (index == N) return fail(r.fail_here(registry::unknown_field(key, expected_names(fields))));
      seen[index] = true;
      if (auto s = read_field(index); !s) return s;
    }
  }
  if (c == '[') {
    if (auto s = r.begin_array(); !s) return s;
    bool first = true;
    for (std::size_t index = 0; index < N; ++index) {
      auto more = r.next_element(first);
      if (!more) return fail(std::move(more).error());
      if (!*more) {
        std::string expected = "struct " + std::string(name) + " with " + std::to_string(N) + " elements";
        return fail(r.fail_here(registry::invalid_length(index, expected)));
      }
      if (auto s = read_field(index); !s) return s;
    }
    auto more = r.next_element(first);
    if (!more) return fail(std::move(more).error());
    if (*more) return fail(r.fail_at_peeked("trailing characters"));
    return Unit{};
  }
  std::string expected = "struct " + std::string(name);
  return fail(withhold ? secret_type_error(r, expected) : type_error(r, expected));
}

// A provider's key is withheld from messages, even when it stands where the whole record should.
constexpr auto kProviderConfigFields = std::to_array<ConfigField<ProviderConfig>>({
    {"api_key", [](Reader& r, ProviderConfig& c) { return read_optional_string(r, c.api_key, "a string", true); }},
    {"base_url", [](Reader& r, ProviderConfig& c) { return read_optional_string(r, c.base_url, "a string"); }},
});
constexpr auto kProviderConfigKeys = names_of(kProviderConfigFields);

ReadStatus read_provider_config(Reader& r, ProviderConfig& out) {
  return read_strict_record(r, "ProviderConfig", kProviderConfigFields, true, out);
}

ReadStatus read_provider_configs(Reader& r, std::optional<std::map<std::string, ProviderConfig>>& out) {
  char c = r.peek();
  if (c == 'n') {
    out.reset();
    return r.read_null();
  }
  if (c != '{') return fail(type_error(r, "a map"));
  auto& providers = out.emplace();
  return json::TextIn(r).each_member([&](std::string_view key, json::TextIn&) -> ReadStatus {
    std::string name(key);
    ProviderConfig config;
    if (auto s = read_provider_config(r, config); !s) return s;
    providers.insert_or_assign(std::move(name), std::move(config));
    return Unit{};
  });
}

constexpr auto kClientConfigFields = std::to_array<ConfigField<ClientConfig>>({
    {"specs_path", [](Reader& r, ClientConfig& c) { return read_optional_string(r, c.specs_path, "path string"); }},
    {"timeout_secs", [](Reader& r, ClientConfig& c) { return read_optional_seconds(r, c.timeout_secs); }},
    {"stream_read_timeout_secs",
     [](Reader& r, ClientConfig& c) { return read_optional_seconds(r, c.stream_read_timeout_secs); }},
    {"providers", [](Reader& r, ClientConfig& c) { return read_provider_configs(r, c.providers); }},
});
constexpr auto kClientConfigKeys = names_of(kClientConfigFields);

}  // namespace

std::span<const std::string_view> ClientConfig::keys() noexcept { return kClientConfigKeys; }
std::span<const std::string_view> ProviderConfig::keys() noexcept { return kProviderConfigKeys; }

std::chrono::milliseconds ClientConfig::timeout() const {
  return runtime::millis_from_secs(timeout_secs.value_or(static_cast<std::uint64_t>(limits::kDefaultTimeout.count())));
}

Result<ClientConfig> ClientConfig::parse(std::string_view text) {
  Reader r(text);
  ClientConfig config;
  auto status = [&]() -> ReadStatus {
    if (r.at_end()) return fail(r.fail_here("EOF while parsing a value"));
    auto s = read_strict_record(r, "ClientConfig", kClientConfigFields, false, config);
    if (!s) return s;
    return r.finish();
  }();
  if (!status) return fail(Error::invalid_input(status.error().display()));
  return config;
}

}  // namespace norvane
