#pragma once
// Turning an OpenAI-compatible error reply into one of the upstream error kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace norvane::gateway::openai_compat {

// An upstream kind (`Error::Upstream`) whose details carry the provider (an interned name, not copied): the error's
// code first (a provider's own hook, then the common codes), then the status and type (the provider's hook,
// then the common rules), then the status alone.
Error read_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id);

}  // namespace norvane::gateway::openai_compat
