#pragma once
// The Anthropic side's use of the neutral records' extensions: what an Anthropic reader did not take is
// filed under "anthropic"; the Anthropic renderer restores "anthropic", then the provider's namespace, never
// "openai_compat".
#include <string_view>

#include "gateway/types/extensions.hpp"
#include "json/value.hpp"

namespace norvane::gateway::anthropic {

inline constexpr std::string_view kAnthropicNamespace = protocol::anthropic::Descriptor::data.extension_namespace;

// The "anthropic" entries, then those of the provider's namespace (unless the provider key is a protocol's
// namespace), each namespace only when it holds an object; a repeated key keeps its first place and
// takes the later value. The values are copies.
json::Object restore_anthropic_extensions(const Extensions& ext, std::string_view provider);

// Whether the object restore_anthropic_extensions would give holds the key "content", without building it.
bool extensions_hold_content(const Extensions& ext, std::string_view provider);

// A reader's leftover object: empty gives empty extensions, anything else the one namespace "anthropic".
Extensions stash_anthropic_extensions(json::Object leftover);

}  // namespace norvane::gateway::anthropic
