/*
 * Fills the parts of an Anthropic MessagesRequest other than the messages. For each setting,
 * render_settings first takes the caller's kept Anthropic field out of `kept` and uses it when it
 * reads as the wire type. Otherwise it derives the value from the neutral request. Taking a field
 * removes it, so what is left in `kept` for the caller's `extra` does not repeat a named field.
 * The system prompt is rendered beforehand and passed in, and a kept system that reads replaces
 * it.
 */
#include "gateway/anthropic/api/messages/settings.hpp"

#include <string>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/block_conversion.hpp"
#include "gateway/anthropic/api/messages/refusals.hpp"
#include "gateway/types/extensions.hpp"
#include "gateway/types/overloaded.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

// A kept field read as its wire type; a field that does not read is dropped without a word.
template <class T, class Arg>
std::optional<T> take_read(json::Object& kept, std::string_view key, json::ReadResult<T> (*reader)(Arg)) {
  auto v = take_key(kept, key);
  if (!v) return std::nullopt;
  // The value is moved into the reader, so a failed read leaves nothing in kept either.
  auto read = reader(std::move(*v));
  if (!read) return std::nullopt;
  return std::move(*read);
}

Result<std::optional<std::vector<wire::Tool>>> render_tools(const GatewayRequest& r, json::Object& kept) {
  using Tools = std::optional<std::vector<wire::Tool>>;
  // A kept tools array wins outright: an item that reads is used as a Tool, and one that does not
  // is carried as a Tool built from its raw JSON rather than dropped. A kept tools value that is
  // not an array is taken and ignored.
  if (auto v = take_key(kept, "tools"); v && v->is_array()) {
    std::vector<wire::Tool> tools;
    tools.reserve(v->as_array().size());
    for (auto& item : v->as_array()) {
      auto tool = wire::Tool::from_json(item);
      tools.push_back(tool ? std::move(*tool) : wire::Tool{std::move(item)});
    }
    return Tools{std::move(tools)};
  }
  // No neutral tools means no tools field; a tool that tool_to_anthropic refuses fails the whole
  // request.
  if (r.tools.empty()) return Tools{};
  std::vector<wire::Tool> tools;
  tools.reserve(r.tools.size());
  for (const auto& t : r.tools) {
    auto tool = tool_to_anthropic(t);
    if (!tool) return fail(std::move(tool).error());
    tools.push_back(std::move(*tool));
  }
  return Tools{std::move(tools)};
}

std::optional<std::vector<std::string>> take_stop_sequences(json::Object& kept) {
  auto v = take_key(kept, "stop_sequences");
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> list;
  list.reserve(v->as_array().size());
  for (auto& item : v->as_array()) {
    // One non-string item makes the kept list unusable as a whole, and the neutral stop list is
    // used instead.
    if (!item.is_string()) return std::nullopt;
    list.push_back(std::move(item.as_string()));
  }
  return list;
}

// Three tags share one body, so the alternative is chosen by index.
using ChoiceVariant = decltype(wire::ToolChoice::value);

// Kind is the index of Auto, Any or None in ToolChoice's variant; all three share the
// ToolChoiceMode body.
template <std::size_t Kind>
wire::ToolChoice mode_choice(std::optional<bool> disable_parallel_tool_use) {
  return wire::ToolChoice{ChoiceVariant(std::in_place_index<Kind>, wire::ToolChoiceMode{disable_parallel_tool_use, {}})};
}

std::optional<wire::ToolChoice> neutral_tool_choice(const GatewayRequest& r) {
  using TC = wire::ToolChoice;
  // Only an explicit false asks Anthropic to keep to one call at a time; "none" takes no such flag.
  std::optional<bool> one_at_a_time;
  if (r.parallel_tool_calls == false) one_at_a_time = true;
  if (!r.tool_choice) {
    // With no tool_choice, an auto choice is made only to carry the one-call-at-a-time flag, and
    // only when there are tools.
    if (one_at_a_time && !r.tools.empty()) return mode_choice<TC::Auto>(one_at_a_time);
    return std::nullopt;
  }
  return std::visit(
      Overloaded{[&](const GatewayToolChoice::Auto&) { return mode_choice<TC::Auto>(one_at_a_time); },
                 [&](const GatewayToolChoice::Required&) { return mode_choice<TC::Any>(one_at_a_time); },
                 [](const GatewayToolChoice::None&) { return mode_choice<TC::None>(std::nullopt); },
                 [&](const GatewayToolChoice::Function& f) {
                   return TC{ChoiceVariant(std::in_place_index<TC::Tool>, wire::ToolChoiceTool{f.name, one_at_a_time, {}})};
                 }},
      r.tool_choice->value);
}

std::optional<wire::ThinkingConfig> neutral_thinking(const std::optional<ReasoningConfig>& reasoning) {
  if (!reasoning) return std::nullopt;
  std::optional<std::string> display;
  // exclude true asks for the omitted display and false for summarized; no exclude sends no
  // display.
  if (reasoning->exclude) display = *reasoning->exclude ? "omitted" : "summarized";
  // enabled false wins over any budget. A budget with enabled unset or true gives enabled thinking
  // with that budget, and enabled true alone gives adaptive. An effort alone sets no thinking
  // here; neutral_output_config carries it.
  if (reasoning->enabled == false) return wire::ThinkingConfig{wire::ThinkingDisabled{}};
  if (reasoning->budget_tokens)
    return wire::ThinkingConfig{wire::ThinkingEnabled{*reasoning->budget_tokens, std::move(display), {}}};
  if (reasoning->enabled == true) return wire::ThinkingConfig{wire::ThinkingAdaptive{std::move(display), {}}};
  return std::nullopt;
}

Result<std::optional<wire::OutputConfig>> neutral_output_config(const GatewayRequest& r) {
  using Out = std::optional<wire::OutputConfig>;
  wire::OutputConfig config;
  if (r.response_format) {
    if (std::holds_alternative<GatewayResponseFormat::JsonObject>(r.response_format->value))
      return fail(Error::not_implemented(kRefuseSchemalessJsonObject));
    // A format given no schema names none: a null would read back as no schema all the same.
    if (const auto* s = std::get_if<GatewayResponseFormat::JsonSchema>(&r.response_format->value))
      config.format = wire::OutputFormat{"json_schema", s->schema.is_null() ? std::nullopt : std::optional(s->schema), {}};
  }
  // The effort passes through as is; with neither a format nor an effort, no output_config is
  // sent.
  if (r.reasoning) config.effort = r.reasoning->effort;
  if (!config.format && !config.effort) return Out{};
  return Out{std::move(config)};
}

}  // namespace

Result<Unit> render_settings(const GatewayRequest& r, std::optional<std::uint32_t> max_output_tokens,
                             json::Object& kept, std::optional<wire::SystemPrompt> system,
                             wire::MessagesRequest& out) {
  // Tools are settled first, so a tool refusal is reported before a missing max_tokens.
  auto tools = render_tools(r, kept);
  if (!tools) return fail(std::move(tools).error());
  out.tools = std::move(*tools);

  // top_k reaches the wire only through `extra`; a kept one keeps its value.
  if (r.sampling.top_k && !kept.contains("top_k")) kept.append_unchecked("top_k", json::Value(*r.sampling.top_k));

  out.model = r.model;

  // The request's own max_tokens wins, then the roster ceiling; Anthropic needs the field, so with
  // neither the request fails.
  if (r.sampling.max_tokens) out.max_tokens = *r.sampling.max_tokens;
  else if (max_output_tokens) out.max_tokens = *max_output_tokens;
  else
    return fail(Error::invalid_input("'" + r.model +
                                     "' needs a max_tokens: Anthropic requires one and the roster documents no "
                                     "output ceiling for this model"));

  if (auto kept_system = take_read(kept, "system", &wire::SystemPrompt::from_json)) system = std::move(kept_system);
  out.system = std::move(system);

  out.temperature = r.sampling.temperature;
  out.top_p = r.sampling.top_p;

  // A kept list wins; otherwise the neutral stop list is copied only when it is non-empty.
  if (auto stop = take_stop_sequences(kept)) out.stop_sequences = std::move(stop);
  else if (!r.sampling.stop.empty()) out.stop_sequences = r.sampling.stop;

  // Only a streaming request sets the field, so a non-streaming one leaves it unset rather than
  // false.
  if (r.stream) out.stream = true;

  if (auto choice = take_read(kept, "tool_choice", &wire::ToolChoice::from_json)) out.tool_choice = std::move(choice);
  else out.tool_choice = neutral_tool_choice(r);

  if (auto thinking = take_read(kept, "thinking", &wire::ThinkingConfig::from_json)) out.thinking = std::move(thinking);
  else out.thinking = neutral_thinking(r.reasoning);

  // When a kept output_config reads, neutral_output_config is not run, so the response format and
  // effort are not looked at.
  if (auto config = take_read(kept, "output_config", &wire::OutputConfig::from_json)) {
    out.output_config = std::move(config);
  } else {
    auto neutral = neutral_output_config(r);
    if (!neutral) return fail(std::move(neutral).error());
    out.output_config = std::move(*neutral);
  }
  return Unit{};
}

}  // namespace norvane::gateway::anthropic
