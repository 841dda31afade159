// Reads arbitrary bytes as the client's configuration. The strict reader is checked against a plain reading of
// the same text as a JSON value: what the reader accepts must be JSON and must give exactly the configuration
// the value describes; what it refuses must be refused by the value's reading too, but for a key given twice
// (which the value cannot show). A refusal is InvalidInput whose text ends with a position inside the input.
// A refusal's text never depends on a string or number standing where a provider record or an API key is
// expected: the same document with such values replaced by others of the same kind and written length gives
// the same outcome and the same text, so no key put in the wrong place reaches a log.
#include <algorithm>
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

// How this target reads the value of each key of a Record, by name. The keys and their order are the reader's
// own table (Record::keys()), and every one of them must have a reading here: a key added to the reader stops
// the target at its first input (require_a_reading_of_every_key) until it is read here too.
template <class Record>
using KeyReadings = std::map<std::string_view, bool (*)(const json::Value&, Record&)>;

template <class Record>
void require_a_reading_of_every_key(const KeyReadings<Record>& readings) {
  for (std::string_view key : Record::keys())
    fz::require(readings.contains(key), "a key of the reader's table that this target does not read", key);
  fz::require(readings.size() == Record::keys().size(), "this target reads a key the reader's table does not have");
}

// A record in its object form (only the keys of the reader's table) or its array form (exactly one element per
// key, in the table's order).
template <class Record>
bool read_record(const json::Value& v, const KeyReadings<Record>& readings, Record& out) {
  const auto keys = Record::keys();
  if (const json::Object* o = v.if_object()) {
    for (const json::Member& m : *o) {
      auto reading = readings.find(m.key);
      if (reading == readings.end() || !reading->second(m.value, out)) return false;
    }
    return true;
  }
  if (const json::Array* a = v.if_array()) {
    if (a->size() != keys.size()) return false;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!readings.at(keys[i])((*a)[i], out)) return false;
    return true;
  }
  return false;
}

// Where `key` stands in the positional form of a Record.
template <class Record>
std::size_t position_of(std::string_view key) {
  const auto keys = Record::keys();
  const auto found = std::find(keys.begin(), keys.end(), key);
  if (found == keys.end()) fz::fault("the reader's table has no such key", key);
  return static_cast<std::size_t>(found - keys.begin());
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

const KeyReadings<ProviderConfig> kProviderReadings = {
    {"api_key", [](const json::Value& v, ProviderConfig& p) { return read_string(v, p.api_key); }},
    {"base_url", [](const json::Value& v, ProviderConfig& p) { return read_string(v, p.base_url); }},
};

bool read_providers(const json::Value& v, ClientConfig& c) {
  if (v.is_null()) return c.providers.reset(), true;
  const json::Object* o = v.if_object();
  if (!o) return false;
  auto& providers = c.providers.emplace();
  for (const json::Member& m : *o) {
    ProviderConfig p;
    if (!read_record(m.value, kProviderReadings, p)) return false;
    providers[m.key] = p;
  }
  return true;
}

const KeyReadings<ClientConfig> kClientReadings = {
    {"specs_path", [](const json::Value& v, ClientConfig& c) { return read_string(v, c.specs_path); }},
    {"timeout_secs", [](const json::Value& v, ClientConfig& c) { return read_seconds(v, c.timeout_secs); }},
    {"stream_read_timeout_secs",
     [](const json::Value& v, ClientConfig& c) { return read_seconds(v, c.stream_read_timeout_secs); }},
    {"providers", read_providers},
};

std::optional<ClientConfig> from_value(const json::Value& v) {
  ClientConfig c;
  if (!read_record(v, kClientReadings, c)) return std::nullopt;
  return c;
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
  static const std::size_t providers_at = position_of<ClientConfig>("providers");
  static const std::size_t api_key_at = position_of<ProviderConfig>("api_key");
  json::Value* providers = nullptr;
  if (json::Object* o = doc.if_object()) providers = o->find("providers");
  else if (json::Array* a = doc.if_array(); a && a->size() > providers_at) providers = &(*a)[providers_at];
  json::Object* records = providers ? providers->if_object() : nullptr;
  if (!records) return doc;
  for (json::Member& m : *records) {
    json::Value& record = m.value;
    if (json::Object* fields = record.if_object()) {
      if (json::Value* key = fields->find("api_key")) mask_in_place(*key, any);
    } else if (json::Array* fields = record.if_array()) {
      if (fields->size() > api_key_at) mask_in_place((*fields)[api_key_at], any);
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
  static const bool every_key_read = [] {
    require_a_reading_of_every_key(kClientReadings);
    require_a_reading_of_every_key(kProviderReadings);
    return true;
  }();
  (void)every_key_read;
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
    fz::require(*config == *expected, "the configuration read differs from the one the JSON value describes");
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
