/*
 * Looks through the caller's undeclared chat-completions keys kept under the openai_compat
 * namespace and fails with InvalidInput for the first one whose value asks for something. Each
 * entry in kRules pairs a key with a predicate that says which values count as asking; a value
 * that asks for nothing, such as n of 1 or a zero penalty, lets the request through.
 */
#include "gateway/anthropic/api/messages/refusal.hpp"

#include <string>
#include <string_view>

namespace norvane::gateway::anthropic {

namespace {

using Kind = json::Value::Kind;

// Only an unsigned integer above 1 counts, so n of 0 or 1, or an n of any other JSON kind, passes.
bool integer_above_one(const json::Value& v) { return v.kind() == Kind::U64 && v.as_u64() > 1; }
bool nonzero_number(const json::Value& v) { return v.is_number() && v.to_f64() != 0.0; }
bool is_true(const json::Value& v) { return v.is_bool() && v.as_bool(); }
bool nonzero_integer(const json::Value& v) { return v.kind() == Kind::U64 && v.as_u64() != 0; }
bool nonempty_object(const json::Value& v) { return v.is_object() && !v.as_object().empty(); }
// Unlike the other keys, seed is refused for any number at all, 0 included.
bool any_number(const json::Value& v) { return v.is_number(); }

struct Rule {
  std::string_view key;
  bool (*refuses)(const json::Value&);
};

// The order decides which key a request carrying several of them is refused for.
constexpr Rule kRules[] = {
    {"n", integer_above_one},          {"frequency_penalty", nonzero_number}, {"presence_penalty", nonzero_number},
    {"logprobs", is_true},             {"top_logprobs", nonzero_integer},     {"logit_bias", nonempty_object},
    {"seed", any_number},
};

}  // namespace

Result<Unit> refuse_unmapped_openai_fields(const GatewayRequest& request) {
  const json::Value* kept = request.extensions.find(kOpenAiCompatNamespace);
  // No kept keys, or a kept value that is not an object, leaves nothing to refuse.
  if (!kept || !kept->is_object()) return Unit{};
  for (const Rule& rule : kRules) {
    const json::Value* v = kept->as_object().find(rule.key);
    // A key that is absent, or whose value the predicate accepts, moves on to the next rule.
    if (v && rule.refuses(*v)) {
      return fail(Error::invalid_input(
          "`" + std::string(rule.key) +
          "` has no equivalent on Anthropic's Messages API, which is what serves this model; norvane refuses it "
          "rather than answering as though it were never written"));
    }
  }
  return Unit{};
}

}  // namespace norvane::gateway::anthropic
