/*
 * Classifies an error reply from an OpenAI-compatible provider as one of the upstream error kinds.
 * The body is parsed once into its type, code and message. A Verdict is then sought in a fixed
 * order: the common code table, the provider's hook on status and type, the common
 * status-then-type rules, and last the status alone. The chosen Verdict builds the error from the
 * body, status, retry delay and request id.
 */
#include "gateway/openai_compat/errors.hpp"

#include <unordered_map>
#include <utility>

#include "gateway/upstream_error.hpp"

namespace norvane::gateway::openai_compat {
namespace {

// A per-provider recogniser of a status and error type, consulted before the common status and type rules (after
// the common code rules). It holds no data.
struct ProviderHook {
  // Returns a Verdict when it recognises the pair, or nullptr so that the later rules decide.
  Verdict (*status_type_check)(std::uint16_t status, const std::optional<std::string>& type);
};

Verdict no_status_type_opinion(std::uint16_t, const std::optional<std::string>&) { return nullptr; }

// Every 402 from this provider reads as insufficient_quota, whatever the type. For example, status
// 402 with type "api_error" never reaches the kTypes rule that would give upstream_server_error.
Verdict deepseek_status_type(std::uint16_t status, const std::optional<std::string>&) {
  return status == 402 ? insufficient_quota : nullptr;
}
// Matches the type text exactly. An absent type compares unequal to any string, so it yields
// nullptr.
Verdict opencode_status_type(std::uint16_t, const std::optional<std::string>& type) {
  return type == "CreditsError" ? insufficient_quota : nullptr;
}

// Used for providers without an entry, so the caller can call status_type_check without checking
// for a hook first.
constexpr ProviderHook kNoHook{no_status_type_opinion};

// Built on first use and never changed. Providers not in it use kNoHook.
const std::unordered_map<std::string_view, ProviderHook>& provider_hooks() {
  // Allocated once and never freed, so the map stays alive through static destruction. The keys
  // are string literals, so their string_views stay valid.
  static const auto* hooks = new std::unordered_map<std::string_view, ProviderHook>{
      {"deepseek", ProviderHook{deepseek_status_type}},
      {"opencode", ProviderHook{opencode_status_type}},
  };
  return *hooks;
}

// Matched against the error's code text. Several codes share a kind: "content_filter" and
// "content_policy_violation" both give content_filtered.
constexpr Rule<std::string_view> kCodes[] = {
    {"content_filter", content_filtered},
    {"model_not_found", upstream_model_not_found},
    {"invalid_api_key", upstream_authentication},
    {"insufficient_quota", insufficient_quota},
    {"rate_limit_exceeded", rate_limited},
    {"context_length_exceeded", context_length_exceeded},
    {"content_policy_violation", content_filtered},
    {"billing_hard_limit_reached", insufficient_quota},
};

// Tried together with kTypes by status_then_type. A status that is absent here and comes with no
// known type falls through to status_fallback.
constexpr Rule<std::uint16_t> kStatuses[] = {
    {401, upstream_authentication},
    {403, upstream_permission},
    {429, rate_limited},
    {503, overloaded},
};
constexpr Rule<std::string_view> kTypes[] = {
    {"api_error", upstream_server_error},
    {"not_found_error", upstream_model_not_found},
    {"rate_limit_error", rate_limited},
    {"overloaded_error", overloaded},
    {"permission_error", upstream_permission},
    {"authentication_error", upstream_authentication},
    {"invalid_request_error", upstream_bad_request},
};

}  // namespace

Error read_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id) {
  ErrorBody read = read_error_body(body);
  const auto& hooks = provider_hooks();
  auto found = hooks.find(provider);
  const ProviderHook& hook = found == hooks.end() ? kNoHook : found->second;
  Verdict verdict = nullptr;
  // A code match beats a conflicting status: code "rate_limit_exceeded" with status 401 gives
  // rate_limited, not upstream_authentication.
  if (read.code) verdict = lookup(kCodes, std::string_view(*read.code));
  if (!verdict) verdict = hook.status_type_check(status, read.type);
  if (!verdict) verdict = status_then_type(kStatuses, kTypes, status, read.type);
  // status_fallback returns a verdict on every path, so verdict is set from here on.
  if (!verdict) verdict = status_fallback(status);
  // read is moved in so that its message, type and code move into the details rather than being
  // copied.
  return build_upstream_error(verdict, body, std::move(read), provider, status, retry_after_secs,
                              std::move(request_id));
}

}  // namespace norvane::gateway::openai_compat
