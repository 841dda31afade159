/*
 * Moves replies between the chat-completions wire records and the neutral GatewayResponse. On the
 * way in, response_from_wire hands each choice to choice_from_wire, which turns message text,
 * reasoning and tool calls into blocks. Every field with no neutral home goes into a kept object
 * stashed under the openai_compat extensions, at response, choice and message level. On the way
 * out, response_to_wire and message_to_wire restore those objects for the given provider, take
 * known keys back into wire fields, and leave the rest as the wire record's undeclared keys.
 */
#include "gateway/openai_compat/api/chat_completions/response.hpp"

#include <string>
#include <utility>
#include <vector>

#include "gateway/openai_compat/api/chat_completions/kept.hpp"
#include "gateway/openai_compat/api/chat_completions/usage.hpp"
#include "gateway/types/extensions.hpp"
#include "gateway/types/overloaded.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

// A plain function call (type "function", no undeclared keys) has a neutral form; any other stays its JSON.
GatewayBlock call_to_block(wire::ChatCompletionMessageToolCallUnion call) {
  // A call with extra keys would lose them in the neutral form, so it stays JSON. The fields are
  // moved only on the neutral branch, which leaves the call whole for to_json.
  if (auto* f = std::get_if<wire::ChatCompletionMessageToolCall>(&call.value);
      f && f->type == "function" && f->extra.empty() && f->function.extra.empty()) {
    return {GatewayBlock::ToolCall{std::move(f->id), std::move(f->function.name), std::move(f->function.arguments)}};
  }
  return {GatewayBlock::Foreign{wire::ChatCompletionMessageToolCallUnion::to_json(call)}};
}

GatewayChoice choice_from_wire(wire::Choice c) {
  GatewayChoice out;
  // Taken before the message fields below are moved out.
  out.extensions = stash_openai_compat_extensions(keep_choice(c));

  auto& msg = c.message;
  auto role = parse_role(std::move(msg.role));
  out.message.role = role.role;
  json::Object k;
  if (role.kept) k.append_unchecked("role", json::Value(std::move(*role.kept)));
  if (msg.refusal) k.put("refusal", json::Value(std::move(*msg.refusal)));
  if (msg.annotations) k.put("annotations", wire::Annotation::to_json(*msg.annotations));
  if (msg.audio.is_present()) k.put("audio", wire::ChatCompletionAudio::to_json(msg.audio));
  if (msg.function_call.is_present()) k.put("function_call", wire::FunctionCall::to_json(msg.function_call));
  // An empty tool_calls list produces no blocks, so it is recorded here to come back as [] instead
  // of vanishing.
  if (msg.tool_calls && msg.tool_calls->empty()) k.put("tool_calls", json::Value(json::Array{}));

  auto& blocks = out.message.content;
  // A non-empty string reasoning_content among the undeclared keys becomes a Reasoning block
  // placed first. The key also stays in the kept object through the loop below, and
  // message_to_wire then keeps that value instead of rebuilding one.
  if (const auto* r = msg.extra.find("reasoning_content"); r && r->is_string() && !r->as_string().empty()) {
    blocks.push_back({GatewayBlock::Reasoning{{ReasoningDetail::Text{r->as_string(), std::nullopt}},
                                              std::string(kOpenAiCompatNamespace), std::nullopt}});
  }
  if (msg.content) blocks.push_back({GatewayBlock::Text{std::move(*msg.content), std::nullopt}});
  if (msg.tool_calls)
    for (auto& call : *msg.tool_calls) blocks.push_back(call_to_block(std::move(call)));

  for (auto& m : msg.extra) k.put(std::move(m.key), std::move(m.value));
  out.message.extensions = stash_openai_compat_extensions(std::move(k));
  out.finish_reason.kind = finish_reason_kind(c.finish_reason);
  out.finish_reason.text = std::move(c.finish_reason);
  return out;
}

// Pieces are joined with newlines: "a" then "b" gives "a\nb". Each target string has its own first
// flag.
void append_joined(std::string& out, std::string_view piece, bool& first) {
  if (!first) out.push_back('\n');
  first = false;
  out.append(piece);
}

}  // namespace

wire::ChatCompletionResponseMessage message_to_wire(GatewayMessage message, std::string_view provider) {
  json::Object kept = restore_openai_compat_extensions(std::move(message.extensions), provider);
  wire::ChatCompletionResponseMessage out;
  out.role = take_string(kept, "role").value_or(std::string(role_text(message.role)));

  std::string content, reasoning;
  // has_text separates having no text blocks (content stays absent) from having text blocks whose
  // text is empty (content becomes an empty string).
  bool has_text = false, first_text = true, has_reasoning = false, first_reasoning = true;
  std::vector<wire::ChatCompletionMessageToolCallUnion> calls;
  for (auto& block : message.content) {
    std::visit(Overloaded{
                   [&](auto& b) {
                     using B = std::decay_t<decltype(b)>;
                     // Blocks of other kinds add nothing to the wire message, and reasoning
                     // details other than text and summary are skipped.
                     if constexpr (std::is_same_v<B, GatewayBlock::Text>) {
                       has_text = true;
                       append_joined(content, b.text, first_text);
                     } else if constexpr (std::is_same_v<B, GatewayBlock::ToolCall>) {
                       calls.push_back(
                           {wire::ChatCompletionMessageToolCall{std::move(b.id), "function",
                                                            {std::move(b.arguments), std::move(b.name), {}}, {}}});
                     } else if constexpr (std::is_same_v<B, GatewayBlock::Reasoning>) {
                       if (auto* t = std::get_if<ReasoningDetail::Text>(&b.detail.value)) {
                         has_reasoning = true;
                         append_joined(reasoning, t->text, first_reasoning);
                       } else if (auto* s = std::get_if<ReasoningDetail::Summary>(&b.detail.value)) {
                         has_reasoning = true;
                         append_joined(reasoning, s->summary, first_reasoning);
                       }
                     } else if constexpr (std::is_same_v<B, GatewayBlock::Foreign>) {
                       // A Foreign block that reads back as a tool call, such as one kept by
                       // call_to_block, rejoins the calls; any other Foreign block is not written.
                       if (auto call = wire::ChatCompletionMessageToolCallUnion::from_json(b.value))
                         calls.push_back(std::move(*call));
                     }
                   },
               },
               block.value);
  }
  // Calls rebuilt from blocks replace the kept tool_calls. With no calls, a kept empty list
  // survives among the undeclared keys.
  if (!calls.empty()) take_key(kept, "tool_calls");
  // A kept reasoning_content, the provider's own, wins over the joined reasoning text.
  if (has_reasoning && !kept.contains("reasoning_content"))
    kept.append_unchecked("reasoning_content", json::Value(std::move(reasoning)));
  if (has_text) out.content = std::move(content);
  // Each take removes its key, so these values do not appear again among the undeclared keys.
  out.refusal = take_string(kept, "refusal");
  out.annotations = read_kept_list(take_key(kept, "annotations"), &wire::Annotation::from_json);
  out.audio = take_tristate(kept, "audio", &wire::ChatCompletionAudio::from_json);
  out.function_call = take_tristate(kept, "function_call", &wire::FunctionCall::from_json);
  if (!calls.empty()) out.tool_calls = std::move(calls);
  out.extra = std::move(kept);
  return out;
}

wire::CreateChatCompletionResponse response_to_wire(GatewayResponse reply, std::string_view provider) {
  json::Object kept = restore_openai_compat_extensions(std::move(reply.extensions), provider);
  wire::CreateChatCompletionResponse out;
  take_top_level(kept, out, "chat.completion", nullptr);

  out.choices.reserve(reply.choices.size());
  // position counts choices from 0 in output order and is handed to take_choice.
  std::uint32_t position = 0;
  for (auto& choice : reply.choices) {
    json::Object c = restore_openai_compat_extensions(std::move(choice.extensions), provider);
    wire::Choice w;
    take_choice(c, w, position++);
    w.finish_reason = finish_reason_text(choice.finish_reason);
    w.message = message_to_wire(std::move(choice.message), provider);
    w.extra = std::move(c);
    out.choices.push_back(std::move(w));
  }
  out.id = std::move(reply.id);
  out.model = std::move(reply.model);
  // An unknown creation time is written as 0.
  out.created = reply.created.value_or(0);
  if (reply.usage) out.usage = usage_to_wire(*reply.usage, provider);
  out.extra = std::move(kept);
  return out;
}

GatewayResponse response_from_wire(wire::CreateChatCompletionResponse reply) {
  GatewayResponse out;
  out.choices.reserve(reply.choices.size());
  for (auto& c : reply.choices) out.choices.push_back(choice_from_wire(std::move(c)));

  // Called after the choices are moved out but before id, model and usage are.
  auto kept = keep_top_level(reply, false);

  out.id = std::move(reply.id);
  out.model = std::move(reply.model);
  out.created = reply.created;
  if (reply.usage) out.usage = usage_from_wire(std::move(*reply.usage));
  out.extensions = stash_openai_compat_extensions(std::move(kept));
  return out;
}

}  // namespace norvane::gateway::openai_compat
