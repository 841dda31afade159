/*
 * Classifies an Anthropic error reply as an upstream error kind by looking up the status, then the
 * body's error type, then falling back on the status alone, and hands the parsed body and request
 * id to the shared builder.
 */
#include "gateway/anthropic/errors.hpp"

#include <utility>

#include "gateway/upstream_error.hpp"

namespace norvane::gateway::anthropic {
namespace {

// Statuses that decide the kind whatever the body's type says, e.g. 529 is always overloaded.
constexpr Rule<std::uint16_t> kStatuses[] = {
    {401, upstream_authentication},
    {402, insufficient_quota},
    {403, upstream_permission},
    {404, upstream_model_not_found},
    {413, context_length_exceeded},
    {429, rate_limited},
    {529, overloaded},
};
// Consulted when the status is in no rule: status 400 with type "invalid_request_error" gives
// upstream_bad_request.
constexpr Rule<std::string_view> kTypes[] = {
    {"api_error", upstream_server_error},
    {"billing_error", insufficient_quota},
    {"timeout_error", upstream_server_error},
    {"not_found_error", upstream_model_not_found},
    {"permission_error", upstream_permission},
    {"rate_limit_error", rate_limited},
    {"overloaded_error", overloaded},
    {"request_too_large", context_length_exceeded},
    {"authentication_error", upstream_authentication},
    {"invalid_request_error", upstream_bad_request},
};

}  // namespace

Error read_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                           std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id) {
  ErrorBody read = read_error_body(body);
  read.code.reset();  // this protocol's errors carry no code
  Verdict verdict = status_then_type(kStatuses, kTypes, status, read.type);
  // Neither table matched, e.g. status 500 with an unknown type, so the status alone picks the
  // kind.
  if (!verdict) verdict = status_fallback(status);
  // A header id, even an empty one, wins over the body's.
  if (!request_id) request_id = std::move(read.request_id);
  return build_upstream_error(verdict, body, std::move(read), provider, status, retry_after_secs,
                              std::move(request_id));
}

}  // namespace norvane::gateway::anthropic
