#pragma once
// What the chat-completions converters share about kept fields: reading taken values back as wire types, and
// the fields that a whole reply and a stream chunk, and their choices, keep alike.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway/types/extensions.hpp"
#include "json/record.hpp"
#include "json/tristate.hpp"
#include "json/value.hpp"
#include "protocol/openai_compat/chat_completions/logprobs.hpp"
#include "protocol/openai_compat/chat_completions/moderation.hpp"

namespace norvane::gateway::openai_compat {

template <class T>
using KeptReader = json::ReadResult<T> (*)(const json::Value&);

// A kept value read as a wire type; one that does not read is dropped.
template <class T>
std::optional<T> read_kept(const std::optional<json::Value>& v, KeptReader<T> reader) {
  if (!v) return std::nullopt;
  auto out = reader(*v);
  if (!out) return std::nullopt;
  return std::move(*out);
}
template <class T>
std::optional<T> read_kept(const std::optional<json::Value>& v) {
  return read_kept<T>(v, [](const json::Value& value) { return json::from_value<T>(value); });
}

// A kept array whose every item reads as T; one bad item drops the whole value.
template <class T>
std::optional<std::vector<T>> read_kept_list(const std::optional<json::Value>& v, KeptReader<T> reader) {
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<T> out;
  out.reserve(v->as_array().size());
  for (const auto& item : v->as_array()) {
    auto read = reader(item);
    if (!read) return std::nullopt;
    out.push_back(std::move(*read));
  }
  return out;
}

// Taken out of `o`: null gives null, a value that reads gives it, anything else absent.
template <class T>
json::Tristate<T> take_tristate(json::Object& o, std::string_view key, KeptReader<T> reader) {
  auto v = take_key(o, key);
  if (v && v->is_null()) return json::Tristate<T>::null();
  if (auto out = read_kept(v, reader)) return std::move(*out);
  return {};
}

// Taken out of `o`: a string, or nothing.
std::optional<std::string> take_string(json::Object& o, std::string_view key);
// Taken out of `o`: a string, null as null, anything else absent.
json::Tristate<std::string> take_tristate_string(json::Object& o, std::string_view key);

// A reply's or chunk's own kept fields: "object", "moderation", "service_tier", "system_fingerprint", then (a
// chunk's) a null "usage", then its undeclared keys.
template <class Wire>
json::Object keep_top_level(Wire& w, bool null_usage) {
  json::Object out;
  out.reserve(5 + w.extra.size());
  out.append_unchecked("object", json::Value(std::move(w.object)));
  if (w.moderation.is_present())
    out.append_unchecked("moderation", protocol::openai_compat::ChatCompletionModeration::to_json(w.moderation));
  if (w.service_tier.is_present())
    out.append_unchecked("service_tier",
                         w.service_tier.is_null() ? json::Value() : json::Value(std::move(*w.service_tier)));
  if (w.system_fingerprint) out.append_unchecked("system_fingerprint", json::Value(std::move(*w.system_fingerprint)));
  if (null_usage) out.append_unchecked("usage", json::Value());
  for (auto& m : w.extra) out.put(std::move(m.key), std::move(m.value));
  return out;
}

// Their way back, after "object" (and a chunk's "usage") were taken: moderation, service tier, fingerprint.
template <class Wire>
void take_top_level(json::Object& kept, Wire& out) {
  out.moderation = protocol::openai_compat::ChatCompletionModeration::take_from(kept);
  out.service_tier = take_tristate_string(kept, "service_tier");
  out.system_fingerprint = take_string(kept, "system_fingerprint");
}

// A choice's kept fields: "index", "logprobs", then its undeclared keys.
template <class WireChoice>
json::Object keep_choice(WireChoice& c) {
  json::Object out;
  out.reserve(2 + c.extra.size());
  out.append_unchecked("index", json::Value(c.index));
  if (c.logprobs.is_present())
    out.append_unchecked("logprobs", protocol::openai_compat::ChoiceLogprobs::to_json(c.logprobs));
  for (auto& m : c.extra) out.put(std::move(m.key), std::move(m.value));
  return out;
}

}  // namespace norvane::gateway::openai_compat
