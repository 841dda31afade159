/*
 * Implements the sorted namespace store for unnamed wire fields, plus helpers that move such
 * fields between kept objects and the neutral model. Lookup and insertion both binary-search the
 * sorted vector. Restore merges the protocol namespace and then the provider's into one object,
 * and stash files a reader's leftovers under the protocol namespace. The remaining helpers take,
 * insert and narrow single JSON values.
 */
#include "gateway/types/extensions.hpp"

#include <algorithm>

namespace norvane::gateway {

const json::Value* Extensions::find(std::string_view name) const {
  // The binary search relies on entries_ staying sorted by name, which put preserves by inserting
  // at the lower bound.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  return it != entries_.end() && it->name == name ? &it->value : nullptr;
}

json::Value* Extensions::find(std::string_view name) {
  // The non-const overload reuses the const search, then drops const because the object itself is
  // non-const here.
  return const_cast<json::Value*>(std::as_const(*this).find(name));
}

void Extensions::put(std::string_view name, json::Value value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == name) {
    it->value = std::move(value);
    return;
  }
  // Inserting at the lower bound keeps the order: putting "b" into ["a", "c"] places it between
  // them.
  entries_.insert(it, Entry{std::string(name), std::move(value)});
}

json::Object restore_openai_compat_extensions(Extensions ext, std::string_view provider) {
  json::Object out;
  auto merge = [&](std::string_view name) {
    auto* v = ext.find(name);
    if (!v || !v->is_object()) return;
    // ext is taken by value, so its members can be moved out rather than copied.
    auto& src = v->as_object();
    if (out.empty()) {
      // Nothing can repeat in an empty object: take the namespace whole.
      out = std::move(src);
      return;
    }
    for (auto& m : src) out.put(std::move(m.key), std::move(m.value));
  };
  merge(kOpenAiCompatNamespace);
  // A provider keyed "openai_compat" would restore the same entries twice (once is the same result); one keyed
  // as another protocol would restore that protocol's entries.
  if (!protocol::is_protocol_namespace(provider)) merge(provider);
  return out;
}

Extensions stash_openai_compat_extensions(json::Object leftover) {
  Extensions ext;
  if (!leftover.empty()) ext.put(kOpenAiCompatNamespace, json::Value(std::move(leftover)));
  return ext;
}

std::optional<json::Value> take_key(json::Object& o, std::string_view key) {
  json::Value taken;
  if (!o.swap_take(key, &taken)) return std::nullopt;
  return taken;
}

void insert_optional_float(json::Object& o, std::string_view key, const json::Tristate<double>& value) {
  if (value.is_absent()) return;
  o.put(key, value.is_null() ? json::Value() : json::Value(*value));
}

std::optional<std::uint32_t> u32_of(const json::Value& v) noexcept {
  // 0xFFFFFFFF is the largest u32. Any kind other than U64 gives nullopt.
  if (v.kind() != json::Value::Kind::U64 || v.as_u64() > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v.as_u64());
}

std::uint32_t index_or(const std::optional<json::Value>& taken, std::uint32_t fallback) noexcept {
  if (!taken || taken->kind() != json::Value::Kind::U64) return fallback;
  // Unlike u32_of there is no range check: 4294967297 (2^32 + 1) becomes 1.
  return static_cast<std::uint32_t>(taken->as_u64());
}

}  // namespace norvane::gateway
