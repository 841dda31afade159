/*
 * Moves Anthropic-only members into and out of a neutral Extensions map. Stashing wraps leftover
 * members under the Anthropic namespace. Restoring starts from that namespace and then puts the
 * provider's own namespace on top, unless the provider name is a protocol's namespace.
 */
#include "gateway/anthropic/api/messages/extensions.hpp"

#include <utility>

namespace norvane::gateway::anthropic {

namespace {

// The provider's namespace takes part unless it names another protocol; "anthropic" itself would only
// repeat the entries already restored, which changes nothing.
bool provider_restored(std::string_view provider) { return !protocol::is_protocol_namespace(provider); }

const json::Object* namespace_object(const Extensions& ext, std::string_view name) {
  const json::Value* v = ext.find(name);
  // A namespace whose value is not an object is treated as missing.
  return v ? v->if_object() : nullptr;
}

}  // namespace

json::Object restore_anthropic_extensions(const Extensions& ext, std::string_view provider) {
  json::Object out;
  // The Anthropic entries are the base; the provider's entries are put after them.
  if (const auto* own = namespace_object(ext, kAnthropicNamespace)) out = *own;
  if (!provider_restored(provider)) return out;
  if (const auto* theirs = namespace_object(ext, provider))
    for (const auto& m : *theirs) out.put(std::string_view(m.key), m.value);
  return out;
}

bool extensions_hold_content(const Extensions& ext, std::string_view provider) {
  // Looks in the same namespaces that restore reads, in the same order.
  if (const auto* own = namespace_object(ext, kAnthropicNamespace); own && own->contains("content")) return true;
  if (!provider_restored(provider)) return false;
  const auto* theirs = namespace_object(ext, provider);
  return theirs && theirs->contains("content");
}

Extensions stash_anthropic_extensions(json::Object leftover) {
  Extensions ext;
  // Empty leftovers give an empty Extensions rather than an empty namespace object.
  if (!leftover.empty()) ext.put(kAnthropicNamespace, json::Value(std::move(leftover)));
  return ext;
}

}  // namespace norvane::gateway::anthropic
