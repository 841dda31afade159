#pragma once
// Chat-completions request fields that ask for something Anthropic's Messages API cannot do. Dropping them
// would answer as though they were never written, so a request carrying one is refused before rendering.
#include "errors/error.hpp"
#include "gateway/types/request.hpp"

namespace norvane::gateway::anthropic {

// Reads the caller's undeclared keys kept under "openai_compat"; InvalidInput naming the first key that asks
// for what Anthropic cannot give, in a fixed order (n, frequency_penalty, presence_penalty, logprobs,
// top_logprobs, logit_bias, seed).
Result<Unit> refuse_unmapped_openai_fields(const GatewayRequest& request);

}  // namespace norvane::gateway::anthropic
