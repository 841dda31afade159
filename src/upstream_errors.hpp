#pragma once
// Turning an upstream error reply into one of the upstream error kinds. The order of the rules decides what
// the failover loops retry and what the caller finally sees, so it is kept exactly.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "error.hpp"

namespace norvane {

namespace runtime {
class RequestCredential;
}

// A classifier's verdict: one of the upstream kind constructors, or nullptr for "no opinion".
using Verdict = UpstreamConstructor;

// A per-provider recogniser, consulted before the common OpenAI-compatible rules. It holds no data.
struct ProviderHook {
  Verdict (*code_check)(std::string_view code);
  Verdict (*status_type_check)(std::uint16_t status, const std::optional<std::string>& type);
};

// The process-wide hook map, built on first use and never changed. Providers not in it use a hook whose two
// checks always give nullptr.
const std::unordered_map<std::string_view, ProviderHook>& provider_hooks();

Verdict classify_openai_code(std::string_view code);
Verdict classify_openai_type(std::uint16_t status, const std::optional<std::string>& type);
Verdict classify_anthropic(std::uint16_t status, const std::optional<std::string>& type);

// Each yields an upstream kind (12 to 22) whose details carry the provider (an interned name, not copied).
// With `credentials` (the candidate's, null when its provider takes none), every text the error takes from
// the reply (message or whole body, type, code, request id) has the secrets they hold replaced
// (RequestCredential::redact_in_place), so no later text or log of the error can show them; classification reads the body
// as it came.
Error read_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                               const runtime::RequestCredential* credentials = nullptr);
Error read_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                           std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                           const runtime::RequestCredential* credentials = nullptr);

}  // namespace norvane
