#include "gateway/openai_compat/api/chat_completions/usage.hpp"

#include <optional>
#include <utility>

#include "gateway/types/extensions.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

// A taken counter: only a non-negative JSON integer counts.
std::optional<std::uint64_t> take_count(json::Object& o, std::string_view key) {
  auto v = take_key(o, key);
  if (!v || v->kind() != json::Value::Kind::U64) return std::nullopt;
  return v->as_u64();
}

// A detail record as JSON: its present counters in field order, then its undeclared keys.
template <class Details>
json::Object details_leftover(const Details& details) {
  return std::move(json::to_value(details).as_object());
}

using Counts = std::initializer_list<std::pair<std::string_view, std::optional<std::uint64_t>>>;

// Rebuilds one detail record: the kept object (when it is one) with the neutral counters put back in.
template <class Details>
std::optional<Details> details_to_wire(std::optional<json::Value> kept, Counts counts) {
  bool any = false;
  for (const auto& c : counts) any = any || c.second.has_value();
  json::Value object;
  if (kept && kept->is_object()) object = std::move(*kept);
  else if (any) object = json::Object{};
  else return std::nullopt;
  for (const auto& [key, count] : counts)
    if (count) object.as_object().put(key, json::Value(*count));
  // A count beyond 32 bits (or a kept counter of another kind) makes the record unreadable: it is left out.
  auto read = json::from_value<Details>(object);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

GatewayUsage usage_from_wire(wire::CompletionUsage usage) {
  GatewayUsage out;
  out.input_tokens = usage.prompt_tokens;
  out.output_tokens = usage.completion_tokens;
  out.total_tokens = usage.total_tokens;
  json::Object kept;
  if (usage.prompt_tokens_details) {
    auto rest = details_leftover(*usage.prompt_tokens_details);
    out.cache_read_tokens = take_count(rest, "cached_tokens");
    out.cache_write_tokens = take_count(rest, "cache_write_tokens");
    kept.append_unchecked("prompt_tokens_details", json::Value(std::move(rest)));
  }
  if (usage.completion_tokens_details) {
    auto rest = details_leftover(*usage.completion_tokens_details);
    out.reasoning_tokens = take_count(rest, "reasoning_tokens");
    kept.append_unchecked("completion_tokens_details", json::Value(std::move(rest)));
  }
  for (auto& m : usage.extra) kept.put(std::move(m.key), std::move(m.value));
  out.extensions = stash_openai_compat_extensions(std::move(kept));
  return out;
}

wire::CompletionUsage usage_to_wire(const GatewayUsage& usage, std::string_view provider) {
  auto kept = restore_openai_compat_extensions(usage.extensions, provider);
  wire::CompletionUsage out;
  out.prompt_tokens_details = details_to_wire<wire::PromptTokensDetails>(
      take_key(kept, "prompt_tokens_details"),
      {{"cached_tokens", usage.cache_read_tokens}, {"cache_write_tokens", usage.cache_write_tokens}});
  out.completion_tokens_details = details_to_wire<wire::CompletionTokensDetails>(
      take_key(kept, "completion_tokens_details"), {{"reasoning_tokens", usage.reasoning_tokens}});
  // The wire counts are 32-bit: larger neutral counts keep their low bits.
  out.prompt_tokens = static_cast<std::uint32_t>(usage.input_tokens.value_or(0));
  out.completion_tokens = static_cast<std::uint32_t>(usage.output_tokens.value_or(0));
  out.total_tokens = static_cast<std::uint32_t>(usage.total_tokens.value_or(0));
  out.extra = std::move(kept);
  return out;
}

}  // namespace norvane::gateway::openai_compat
