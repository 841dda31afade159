/*
 * Turns an upstream HTTP error reply into one of the upstream error kinds. read_error_body reads
 * the body leniently into an optional type, code, message and request id. Each public reader then
 * asks a chain of classifiers, each giving a Verdict constructor or nullptr, and the first
 * non-null answer wins, with status_fallback asked last. OpenAI-compatible providers may have a
 * per-provider hook that is asked before the common tables, while the Anthropic reader uses only
 * its own status and type tables. build then fills UpstreamDetails, redacts credential text from
 * every field taken from the reply, and passes them to the chosen constructor.
 */
#include "upstream_errors.hpp"

#include <memory>
#include <utility>

#include "runtime/request_credential.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace norvane {
namespace {

// What an error body says, read leniently: nothing is required of it.
struct ErrorBody {
  std::optional<std::string> type;
  std::optional<std::string> code;
  std::optional<std::string> message;     // error.message when a string
  std::optional<std::string> request_id;  // top-level request_id when a string
};

// Gives nullopt unless object is a JSON object whose member key is a string, so a numeric code
// such as 429 or a nested object under the key counts as absent.
std::optional<std::string> string_member(const json::Value* object, std::string_view key) {
  if (!object || !object->is_object()) return std::nullopt;
  const json::Value* v = object->get(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A body that fails to parse leaves every field empty. A parsed document that is not an object, or
// whose error member is missing or not an object, leaves type, code and message empty.
ErrorBody read_error_body(std::string_view body) {
  ErrorBody out;
  auto doc = json::parse(body);  // trailing text after the document fails too
  if (!doc.ok()) return out;
  const json::Value* error = doc->is_object() ? doc->get("error") : nullptr;
  out.type = string_member(error, "type");
  out.code = string_member(error, "code");
  out.message = string_member(error, "message");
  // request_id is read at the top level, beside error rather than inside it.
  out.request_id = string_member(&*doc, "request_id");
  return out;
}

// Asked only when every table had no opinion. For example, 400 or 422 gives bad request, 502 gives
// server error, and 404 or 418 gives other.
Verdict status_fallback(std::uint16_t status) {
  if (status == 400 || status == 422) return upstream_bad_request;
  if (status >= 500 && status <= 599) return upstream_server_error;
  return upstream_other;
}

// Hook halves that never have an opinion; kNoHook and the unused half of each registered hook use
// them.
Verdict no_code_opinion(std::string_view) { return nullptr; }
Verdict no_status_type_opinion(std::uint16_t, const std::optional<std::string>&) { return nullptr; }

// For deepseek, status 402 alone means insufficient quota, whatever the type says.
Verdict deepseek_status_type(std::uint16_t status, const std::optional<std::string>&) {
  return status == 402 ? insufficient_quota : nullptr;
}
// For opencode, only the type decides, and an absent type compares unequal to CreditsError, so it
// gives nullptr.
Verdict opencode_status_type(std::uint16_t, const std::optional<std::string>& type) {
  return type == "CreditsError" ? insufficient_quota : nullptr;
}

constexpr ProviderHook kNoHook{no_code_opinion, no_status_type_opinion};

// The verdict is already chosen from the unredacted body, so redaction changes only the stored
// texts. The message falls back to the whole raw body when no string error.message was read.
Error build(Verdict verdict, std::string_view body, ErrorBody&& read, std::string_view provider,
            std::uint16_t status, std::optional<std::uint64_t> retry_after_secs,
            std::optional<std::string> request_id, const runtime::RequestCredential* credentials) {
  auto details = std::make_unique<UpstreamDetails>();
  details->message = read.message ? std::move(*read.message) : std::string(body);
  details->type = std::move(read.type);
  details->code = std::move(read.code);
  details->request_id = std::move(request_id);
  if (credentials) {
    credentials->redact_in_place(details->message);
    // Each optional field is redacted only when it holds a value.
    for (auto* field : {&details->type, &details->code, &details->request_id}) {
      if (*field) credentials->redact_in_place(**field);
    }
  }
  details->retry_after_secs = retry_after_secs;
  details->provider = provider;
  details->status = status;
  return verdict(std::move(details));
}

}  // namespace

const std::unordered_map<std::string_view, ProviderHook>& provider_hooks() {
  // The map is allocated on first call and never deleted. Its keys are views of string literals,
  // so a lookup compares provider names by text.
  static const auto* hooks = new std::unordered_map<std::string_view, ProviderHook>{
      {"deepseek", ProviderHook{no_code_opinion, deepseek_status_type}},
      {"opencode", ProviderHook{no_code_opinion, opencode_status_type}},
  };
  return *hooks;
}

namespace {

template <class Key>
struct Rule {
  Key key;
  Verdict verdict;
};

// A linear scan in table order: the first matching key wins, so a later duplicate key is never
// reached, and no match gives nullptr.
template <class Key, std::size_t N>
Verdict lookup(const Rule<Key> (&rules)[N], const Key& key) {
  for (const auto& r : rules)
    if (r.key == key) return r.verdict;
  return nullptr;
}

// The status decides first, whatever the type; then the type, when there is one.
template <std::size_t S, std::size_t T>
Verdict status_then_type(const Rule<std::uint16_t> (&by_status)[S], const Rule<std::string_view> (&by_type)[T],
                         std::uint16_t status, const std::optional<std::string>& type) {
  // For example, status 429 with type invalid_request_error gives rate_limited, because the status
  // table is asked first.
  if (Verdict v = lookup(by_status, status)) return v;
  return type ? lookup(by_type, std::string_view(*type)) : nullptr;
}

// Checked before any status rule, so a 400 whose code is context_length_exceeded becomes
// context_length_exceeded rather than bad request.
constexpr Rule<std::string_view> kOpenAiCodes[] = {
    {"content_filter", content_filtered},
    {"model_not_found", upstream_model_not_found},
    {"invalid_api_key", upstream_authentication},
    {"insufficient_quota", insufficient_quota},
    {"rate_limit_exceeded", rate_limited},
    {"context_length_exceeded", context_length_exceeded},
    {"content_policy_violation", content_filtered},
    {"billing_hard_limit_reached", insufficient_quota},
};

// 503 maps to overloaded here, so it never reaches the 5xx fallback.
constexpr Rule<std::uint16_t> kOpenAiStatuses[] = {
    {401, upstream_authentication},
    {403, upstream_permission},
    {429, rate_limited},
    {503, overloaded},
};
constexpr Rule<std::string_view> kOpenAiTypes[] = {
    {"api_error", upstream_server_error},
    {"not_found_error", upstream_model_not_found},
    {"rate_limit_error", rate_limited},
    {"overloaded_error", overloaded},
    {"permission_error", upstream_permission},
    {"authentication_error", upstream_authentication},
    {"invalid_request_error", upstream_bad_request},
};

// 529 is classed as overloaded, and 413 as context length exceeded.
constexpr Rule<std::uint16_t> kAnthropicStatuses[] = {
    {401, upstream_authentication},
    {402, insufficient_quota},
    {403, upstream_permission},
    {404, upstream_model_not_found},
    {413, context_length_exceeded},
    {429, rate_limited},
    {529, overloaded},
};
constexpr Rule<std::string_view> kAnthropicTypes[] = {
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

Verdict classify_openai_code(std::string_view code) { return lookup(kOpenAiCodes, code); }

Verdict classify_openai_type(std::uint16_t status, const std::optional<std::string>& type) {
  return status_then_type(kOpenAiStatuses, kOpenAiTypes, status, type);
}

Verdict classify_anthropic(std::uint16_t status, const std::optional<std::string>& type) {
  return status_then_type(kAnthropicStatuses, kAnthropicTypes, status, type);
}

Error read_openai_compat_error(std::string_view provider, std::uint16_t status, std::string_view body,
                               std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                               const runtime::RequestCredential* credentials) {
  ErrorBody read = read_error_body(body);
  const auto& hooks = provider_hooks();
  auto found = hooks.find(provider);
  // Unknown providers get kNoHook, so both hook checks can be called without a null test.
  const ProviderHook& hook = found == hooks.end() ? kNoHook : found->second;
  Verdict verdict = nullptr;
  // The code rules run only when the body carried a string error.code.
  if (read.code) {
    verdict = hook.code_check(*read.code);
    if (!verdict) verdict = classify_openai_code(*read.code);
  }
  if (!verdict) verdict = hook.status_type_check(status, read.type);
  if (!verdict) verdict = classify_openai_type(status, read.type);
  if (!verdict) verdict = status_fallback(status);
  return build(verdict, body, std::move(read), provider, status, retry_after_secs, std::move(request_id),
               credentials);
}

// A body request_id is used only when the caller passed none, whereas the OpenAI-compatible reader
// never uses the body's id.
Error read_anthropic_error(std::string_view provider, std::uint16_t status, std::string_view body,
                           std::optional<std::uint64_t> retry_after_secs, std::optional<std::string> request_id,
                           const runtime::RequestCredential* credentials) {
  ErrorBody read = read_error_body(body);
  read.code.reset();  // this protocol's errors carry no code
  // For example, status 400 with type request_too_large has no status rule, so the type gives
  // context_length_exceeded. Status 500 with no type falls through to server error.
  Verdict verdict = classify_anthropic(status, read.type);
  if (!verdict) verdict = status_fallback(status);
  // A header id, even an empty one, wins over the body's.
  if (!request_id) request_id = std::move(read.request_id);
  return build(verdict, body, std::move(read), provider, status, retry_after_secs, std::move(request_id),
               credentials);
}

}  // namespace norvane
