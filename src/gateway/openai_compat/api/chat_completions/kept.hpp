#pragma once
// What the chat-completions converters share about kept fields: reading taken values back as wire types, the
// orders in which kept fields are put in and taken out, and the fields that a whole reply and a stream chunk, and
// their choices, keep alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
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

// ---- where kept declared fields sit ---------------------------------------------------------------------------
// A reader files some declared fields in the same object as the record's undeclared keys, before them; the
// renderer takes them out again, and each removal moves the object's last member into the freed slot. So the two
// orders below decide the order in which undeclared keys come back. Reader, renderer and the chunk fast path
// (chunk.cpp) all read them from here, so their orders cannot drift apart.

// A reply's or chunk's top level.
enum class TopKept : std::uint8_t { Object, Moderation, ServiceTier, Fingerprint, Usage };
// A choice of either.
enum class ChoiceKept : std::uint8_t { Index, Logprobs };
// A chunk's delta. `ReasoningContent` is no declared field: it marks where the renderer puts the joined
// reasoning text back when no `reasoning_content` is kept.
enum class DeltaKept : std::uint8_t { Role, Refusal, FunctionCall, Content, ToolCalls, ReasoningContent };

template <class Field, std::size_t Put, std::size_t Take>
struct KeptLayout {
  std::array<Field, Put> put;    // as the reader puts them in
  std::array<Field, Take> take;  // as the renderer takes them out
};

inline constexpr KeptLayout<TopKept, 5, 5> kTopKept{
    {TopKept::Object, TopKept::Moderation, TopKept::ServiceTier, TopKept::Fingerprint, TopKept::Usage},
    {TopKept::Object, TopKept::Usage, TopKept::Moderation, TopKept::ServiceTier, TopKept::Fingerprint}};
inline constexpr KeptLayout<ChoiceKept, 2, 2> kChoiceKept{{ChoiceKept::Index, ChoiceKept::Logprobs},
                                                          {ChoiceKept::Index, ChoiceKept::Logprobs}};
inline constexpr KeptLayout<DeltaKept, 5, 6> kDeltaKept{
    {DeltaKept::Role, DeltaKept::Refusal, DeltaKept::FunctionCall, DeltaKept::Content, DeltaKept::ToolCalls},
    {DeltaKept::Role, DeltaKept::Content, DeltaKept::ToolCalls, DeltaKept::ReasoningContent, DeltaKept::FunctionCall,
     DeltaKept::Refusal}};

// Calls `f` with each field of `order` in turn as a compile-time constant (`field()` its value), so that a switch
// on it folds away: the steps run as if written out in that order.
template <auto order, class F>
constexpr void for_each_kept(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<typename decltype(order)::value_type, order[I]>{}), ...);
  }(std::make_index_sequence<order.size()>{});
}

// Every field put in has one step in the take order: a field without one would always come back among the
// undeclared keys (the renderer leaves one in only on purpose, as an empty tool-call list is).
template <class Field, std::size_t Put, std::size_t Take>
constexpr bool each_put_field_taken(const KeptLayout<Field, Put, Take>& layout) {
  for (Field f : layout.put) {
    std::size_t taken = 0;
    for (Field t : layout.take) taken += t == f;
    if (taken != 1) return false;
  }
  return true;
}
static_assert(each_put_field_taken(kTopKept) && each_put_field_taken(kChoiceKept) && each_put_field_taken(kDeltaKept));

// Taken out of `o`: a string, or nothing.
std::optional<std::string> take_string(json::Object& o, std::string_view key);
// Taken out of `o`: a string, null as null, anything else absent.
json::Tristate<std::string> take_tristate_string(json::Object& o, std::string_view key);

// A reply's or chunk's own kept fields in `kTopKept.put` order (a chunk's null "usage" among them), then its
// undeclared keys.
template <class Wire>
json::Object keep_top_level(Wire& w, bool null_usage) {
  json::Object out;
  out.reserve(5 + w.extra.size());
  for_each_kept<kTopKept.put>([&](auto field) {
    switch (field()) {
      case TopKept::Object:
        out.append_unchecked("object", json::Value(std::move(w.object)));
        break;
      case TopKept::Moderation:
        if (w.moderation.is_present())
          out.append_unchecked("moderation", protocol::openai_compat::ChatCompletionModeration::to_json(w.moderation));
        break;
      case TopKept::ServiceTier:
        if (w.service_tier.is_present())
          out.append_unchecked("service_tier",
                               w.service_tier.is_null() ? json::Value() : json::Value(std::move(*w.service_tier)));
        break;
      case TopKept::Fingerprint:
        if (w.system_fingerprint)
          out.append_unchecked("system_fingerprint", json::Value(std::move(*w.system_fingerprint)));
        break;
      case TopKept::Usage:
        if (null_usage) out.append_unchecked("usage", json::Value());
        break;
    }
  });
  for (auto& m : w.extra) out.put(std::move(m.key), std::move(m.value));
  return out;
}

// Their way back, in `kTopKept.take` order: "object" (`object_default` when none is kept), a chunk's "usage"
// into `usage` (a reply, which keeps none, passes null and leaves such a key where it is), moderation, service
// tier, fingerprint.
template <class Wire>
void take_top_level(json::Object& kept, Wire& out, std::string_view object_default,
                    std::optional<json::Value>* usage) {
  for_each_kept<kTopKept.take>([&](auto field) {
    switch (field()) {
      case TopKept::Object:
        if (auto object = take_string(kept, "object")) out.object = std::move(*object);
        else out.object = object_default;
        break;
      case TopKept::Usage:
        if (usage) *usage = take_key(kept, "usage");
        break;
      case TopKept::Moderation:
        out.moderation = protocol::openai_compat::ChatCompletionModeration::take_from(kept);
        break;
      case TopKept::ServiceTier:
        out.service_tier = take_tristate_string(kept, "service_tier");
        break;
      case TopKept::Fingerprint:
        out.system_fingerprint = take_string(kept, "system_fingerprint");
        break;
    }
  });
}

// A choice's kept fields in `kChoiceKept.put` order, then its undeclared keys.
template <class WireChoice>
json::Object keep_choice(WireChoice& c) {
  json::Object out;
  out.reserve(2 + c.extra.size());
  for_each_kept<kChoiceKept.put>([&](auto field) {
    switch (field()) {
      case ChoiceKept::Index:
        out.append_unchecked("index", json::Value(c.index));
        break;
      case ChoiceKept::Logprobs:
        if (c.logprobs.is_present())
          out.append_unchecked("logprobs", protocol::openai_compat::ChoiceLogprobs::to_json(c.logprobs));
        break;
    }
  });
  for (auto& m : c.extra) out.put(std::move(m.key), std::move(m.value));
  return out;
}

// Their way back, in `kChoiceKept.take` order; a choice without a usable kept index takes `position`.
template <class WireChoice>
void take_choice(json::Object& kept, WireChoice& out, std::uint32_t position) {
  for_each_kept<kChoiceKept.take>([&](auto field) {
    switch (field()) {
      case ChoiceKept::Index:
        out.index = index_or(take_key(kept, "index"), position);
        break;
      case ChoiceKept::Logprobs:
        out.logprobs = protocol::openai_compat::ChoiceLogprobs::take_from(kept);
        break;
    }
  });
}

}  // namespace norvane::gateway::openai_compat
