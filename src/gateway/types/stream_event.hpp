#pragma once
// What one read of an upstream stream yields: a chunk, the end of the stream (no chunk), or the error that
// ended it. Every protocol's stream reader answers in this form.
#include <optional>

#include "errors/error.hpp"
#include "gateway/types/response.hpp"

namespace norvane::gateway {

using StreamEvent = Result<std::optional<GatewayChunk>>;

}  // namespace norvane::gateway
