#pragma once
// Turning an OpenAI-compatible error reply into one of the upstream error kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/runtime/request_credential.hpp"

namespace norvane::gateway::openai_compat {

// An upstream kind (`Error::Upstream`) whose details carry the provider (an interned name, not copied): the error's
// code first (a provider's own hook, then the common codes), then the status and type (the provider's hook,
// then the common rules), then the status alone. With `credentials` (the candidate's, null when its provider
// takes none), every text the error takes from the reply has the secrets it holds replaced; classification
// reads the body as it came.
Error read_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                               const runtime::RequestCredential* credentials = nullptr);

}  // namespace norvane::gateway::openai_compat
