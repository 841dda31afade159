// Reads arbitrary bytes as the client's configuration. The strict reader is checked against a plain reading of
// the same text as a JSON value: what the reader accepts must be JSON and must give exactly the configuration
// the value describes; what it refuses must be refused by the value's reading too, but for a key given twice
// (which the value cannot show). A refusal is InvalidInput whose text ends with a position inside the input.
// A refusal's text never depends on a string or number standing where a provider record or an API key is
// expected: the same document with such values replaced by others of the same kind and written length gives
// the same outcome and the same text, so no key put in the wrong place reaches a log.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "roster/config.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "support.hpp"

namespace {

using norvane::ClientConfig;
using norvane::ProviderConfig;
namespace fz = norvane::fuzz;
namespace json = norvane::json;

// A record in its object form (only the named keys) or its array form (exactly one element per field).
template <std::size_t N, class Field>
bool read_record(const json::Value& v, const std::array<std::string_view, N>& names, Field field) {
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      std::size_t i = 0;
      while (i < N && names[i] != m.key) ++i;
      if (i == N || !field(i, m.value)) return false;
    }
    return true;
  }
  if (const json::Array* a = v.if_array()) {
    if (a->size() != N) return false;
    for (std::size_t i = 0; i < N; ++i)
      if (!field(i, (*a)[i])) return false;
    return true;
  }
  return false;
}

bool read_string(const json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) return out.reset(), true;
  if (!v.is_string()) return false;
  out = v.as_string();
  return true;
}

bool read_seconds(const json::Value& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) return out.reset(), true;
  if (v.kind() != json::Value::Kind::U64) return false;
  out = v.as_u64();
  return true;
}

std::optional<ClientConfig> from_value(const json::Value& v) {
  ClientConfig c;
  constexpr std::array<std::string_view, 4> fields = {"specs_path", "timeout_secs", "stream_read_timeout_secs",
                                                      "providers"};
  constexpr std::array<std::string_view, 2> provider_fields = {"api_key", "base_url"};
  bool ok = read_record(v, fields, [&](std::size_t i, const json::Value& f) {
    switch (i) {
      case 0: return read_string(f, c.specs_path);
      case 1: return read_seconds(f, c.timeout_secs);
      case 2: return read_seconds(f, c.stream_read_timeout_secs);
      default: break;
    }
    if (f.is_null()) return c.providers.reset(), true;
    const json::Object* o = f.if_object();
    if (!o) return false;
    auto& providers = c.providers.emplace();
    for (const json::Member& m : *o) {
      ProviderConfig p;
      if (!read_record(m.value, provider_fields, [&](std::size_t k, const json::Value& s) {
            return read_string(s, k == 0 ? p.api_key : p.base_url);
          }))
        return false;
      providers[m.key] = p;
    }
    return true;
  });
  if (!ok) return std::nullopt;
  return c;
}

bool same(const ClientConfig& a, const ClientConfig& b) {
  if (a.specs_path != b.specs_path || a.timeout_secs != b.timeout_secs ||
      a.stream_read_timeout_secs != b.stream_read_timeout_secs || a.providers.has_value() != b.providers.has_value())
    return false;
  if (!a.providers) return true;
  if (a.providers->size() != b.providers->size()) return false;
  for (auto i = a.providers->begin(), j = b.providers->begin(); i != a.providers->end(); ++i, ++j)
    if (i->first != j->first || i->second.api_key != j->second.api_key || i->second.base_url != j->second.base_url)
      return false;
  return true;
}

// Another scalar of the same kind and written length, or nothing when none is at hand.
std::optional<json::Value> masked(const json::Value& v) {
  if (v.is_string()) {
    std::size_t written = json::to_string(v).size() - 2;
    std::string mask(written, v.as_string() == std::string(written, 'Z') ? 'Q' : 'Z');
    return json::Value(std::move(mask));
  }
  if (!v.is_number()) return std::nullopt;
  // Ones keep an integer within its kind's range and a float a float.
  std::string text = json::to_string(v), ones = text;
  for (char& c : ones)
    if (c >= '0' && c <= '9') c = '1';
  if (ones == text) return std::nullopt;
  // The canonical text of the result must be `ones` itself, or the masked document would shift its positions.
  auto read = json::parse(ones);
  if (!read || read->kind() != v.kind() || json::to_string(*read) != ones) return std::nullopt;
  return std::move(*read);
}

void mask_in_place(json::Value& v, bool& any) {
  if (auto m = masked(v)) {
    v = std::move(*m);
    any = true;
  }
}

// The document with every scalar masked that stands where a provider record or its API key is expected.
json::Value with_credentials_masked(json::Value doc, bool& any) {
  json::Value* providers = nullptr;
  if (json::Object* o = doc.if_object()) providers = o->find("providers");
  else if (json::Array* a = doc.if_array(); a && a->size() > 3) providers = &(*a)[3];
  json::Object* records = providers ? providers->if_object() : nullptr;
  if (!records) return doc;
  for (json::Member& m : *records) {
    json::Value& record = m.value;
    if (json::Object* fields = record.if_object()) {
      if (json::Value* key = fields->find("api_key")) mask_in_place(*key, any);
    } else if (json::Array* fields = record.if_array()) {
      if (!fields->empty()) mask_in_place((*fields)[0], any);
    } else {
      mask_in_place(record, any);
    }
  }
  return doc;
}

void check_credentials_withheld(const json::Value& doc) {
  bool any = false;
  json::Value hidden = with_credentials_masked(doc, any);
  if (!any) return;
  const std::string text = json::to_string(doc);
  auto plain = ClientConfig::parse(text);
  auto masked_read = ClientConfig::parse(json::to_string(hidden));
  fz::require(plain.ok() == masked_read.ok(), "the contents of a credential decided whether the configuration reads",
              text);
  if (!plain) fz::require_same(plain.error().fmt(), masked_read.error().fmt(), "a refusal's text shows a credential");
}

// "... at line {line} column {column}" as a read error, to check the position it names.
void check_message_position(const std::string& message, std::string_view input) {
  constexpr std::string_view at_line = " at line ", column = " column ";
  std::size_t l = message.rfind(at_line);
  std::size_t c = message.rfind(column);
  if (l == std::string::npos || c == std::string::npos || c < l) fz::fault("a refusal names no position", message);
  json::ReadError e;
  e.has_position = true;
  const char* end = message.data() + message.size();
  auto line = std::from_chars(message.data() + l + at_line.size(), message.data() + c, e.line);
  auto col = std::from_chars(message.data() + c + column.size(), end, e.column);
  fz::require(line.ec == std::errc() && line.ptr == message.data() + c && col.ec == std::errc() && col.ptr == end,
              "a refusal's position is not two numbers at the end of its text", message);
  fz::check_position(e, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto config = ClientConfig::parse(input);
  auto value = json::parse(input);
  std::optional<ClientConfig> expected;
  if (value) {
    expected = from_value(*value);
    check_credentials_withheld(*value);
  }

  if (config) {
    fz::require(value.ok(), "a configuration was read from text that is not JSON");
    fz::require(expected.has_value(), "the reader accepted a configuration the JSON value does not describe");
    fz::require(same(*config, *expected), "the configuration read differs from the one the JSON value describes");
    return 0;
  }
  fz::require(config.error().kind() == norvane::ErrorKind::InvalidInput, "a refusal is not InvalidInput",
              config.error().fmt());
  const auto* invalid = config.error().get_if<norvane::Error::InvalidInput>();
  check_message_position(invalid->message, input);
  if (expected && !fz::repeats_a_key(input))
    fz::fault("the reader refused a configuration the JSON value describes", invalid->message);
  return 0;
}
