#pragma once
// Turning an Anthropic error reply (or a stream's error event) into one of the upstream error kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"
#include "http/runtime/request_credential.hpp"

namespace norvane::gateway::anthropic {

// An upstream kind (`Error::Upstream`) whose details carry the provider (an interned name, not copied): the status
// first, then the error's type, then the status alone; this protocol's errors carry no code. A header
// request id, even an empty one, wins over the body's. With `credentials` (the candidate's, null when its
// provider takes none), every text the error takes from the reply has the secrets it holds replaced;
// classification reads the body as it came.
Error read_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                           std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                           const runtime::RequestCredential* credentials = nullptr);

}  // namespace norvane::gateway::anthropic
