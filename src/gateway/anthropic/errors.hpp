#pragma once
// Turning an Anthropic error reply (or a stream's error event) into one of the upstream error kinds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.hpp"

namespace norvane::gateway::anthropic {

// An upstream kind (`Error::Upstream`) whose details carry the provider (an interned name, not copied): the status
// first, then the error's type, then the status alone; this protocol's errors carry no code. A header
// request id, even an empty one, wins over the body's.
Error read_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                           std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id);

}  // namespace norvane::gateway::anthropic
