#include "gateway/openai_compat/api/chat_completions/chunk.hpp"

#include <string>
#include <type_traits>

#include "gateway/openai_compat/api/chat_completions/kept.hpp"
#include "gateway/openai_compat/api/chat_completions/usage.hpp"
#include "gateway/types/extensions.hpp"

namespace norvane::gateway::openai_compat {

namespace wire = protocol::openai_compat;

namespace {

// Builds each fragment in its place: moving a whole fragment variant trips a false uninitialised warning.
template <class F>
void add(std::vector<DeltaFragment>& fragments, F fragment) {
  fragments.emplace_back().value.emplace<F>(std::move(fragment));
}

// A wire tool-call piece has a neutral form only when it is a plain function piece carrying a name or
// arguments and no undeclared keys; any other stays its JSON so nothing of it is lost.
void add_piece(std::vector<DeltaFragment>& fragments, wire::ChatCompletionMessageToolCallChunk piece) {
  auto& f = piece.function;
  bool plain = f && (!piece.type || *piece.type == "function") && piece.extra.empty() && f->extra.empty() &&
               (f->name || f->arguments);
  if (!plain) {
    add(fragments, DeltaFragment::Foreign{wire::ChatCompletionMessageToolCallChunk::to_json(piece)});
    return;
  }
  add(fragments, DeltaFragment::ToolCall{piece.index, std::move(piece.id), std::move(piece.type), std::move(f->name),
                                         std::move(f->arguments)});
}

GatewayChunkChoice choice_from_wire(wire::StreamChoice c) {
  GatewayChunkChoice out;
  out.extensions = stash_openai_compat_extensions(keep_choice(c));

  auto& d = c.delta;
  json::Object dk;
  if (d.role) {
    auto role = parse_role(std::move(*d.role));
    out.delta.role = role.role;
    if (role.kept) dk.append_unchecked("role", json::Value(std::move(*role.kept)));
  }
  if (d.refusal.is_present())
    dk.put("refusal", d.refusal.is_null() ? json::Value() : json::Value(std::move(*d.refusal)));
  if (d.function_call) dk.put("function_call", wire::DeltaFunctionCall::to_json(*d.function_call));

  auto& fragments = out.delta.fragments;
  fragments.reserve(2 + (d.tool_calls ? d.tool_calls->size() : 0));
  if (const auto* r = d.extra.find("reasoning_content"); r && r->is_string())
    add(fragments, DeltaFragment::Reasoning{r->as_string(), std::string(kOpenAiCompatNamespace)});
  if (auto* text = d.content.get()) add(fragments, DeltaFragment::Text{std::move(*text)});
  else if (d.content.is_null()) dk.put("content", json::Value());
  if (d.tool_calls) {
    if (d.tool_calls->empty()) dk.put("tool_calls", json::Value(json::Array{}));
    for (auto& piece : *d.tool_calls) add_piece(fragments, std::move(piece));
  }
  for (auto& m : d.extra) dk.put(std::move(m.key), std::move(m.value));
  out.delta.extensions = stash_openai_compat_extensions(std::move(dk));

  if (c.finish_reason) {
    auto kind = finish_reason_kind(*c.finish_reason);
    out.finish_reason = FinishReason{std::move(*c.finish_reason), kind};
  }
  return out;
}

wire::ChatCompletionStreamResponseDelta render_delta(GatewayChunkChoice& choice, std::string_view provider,
                                                     std::uint32_t choice_index, StreamRenderState& state) {
  auto& delta = choice.delta;
  json::Object kept = restore_openai_compat_extensions(std::move(delta.extensions), provider);
  wire::ChatCompletionStreamResponseDelta out;
  out.role = take_string(kept, "role");
  if (!out.role && delta.role) out.role = std::string(role_text(*delta.role));

  auto give = [](std::string& s) -> std::string { return std::move(s); };
  auto give_opt = [](std::optional<std::string>& s) -> std::optional<std::string> { return std::move(s); };
  std::size_t text_at = delta.fragments.size();
  std::string reasoning;
  bool has_reasoning = false;
  std::vector<wire::ChatCompletionMessageToolCallChunk> pieces;
  for (std::size_t i = 0; i < delta.fragments.size(); ++i) {
    auto& fragment = delta.fragments[i];
    if (std::holds_alternative<DeltaFragment::Text>(fragment.value)) {
      text_at = i;  // a later text replaces an earlier one
    } else if (auto* r = std::get_if<DeltaFragment::Reasoning>(&fragment.value)) {
      has_reasoning = true;
      reasoning += r->text;
    } else if (auto* c = std::get_if<DeltaFragment::ToolCall>(&fragment.value)) {
      wire::ChatCompletionMessageToolCallChunk piece;
      piece.index = state.position(choice_index, c->index);
      piece.id = give_opt(c->id);
      if (c->call_type) piece.type = give(*c->call_type);
      piece.function = wire::ToolCallChunkFunction{give_opt(c->arguments), give_opt(c->name), {}};
      pieces.push_back(std::move(piece));
    } else if (auto* f = std::get_if<DeltaFragment::Foreign>(&fragment.value);
               f && f->origin == protocol::openai_compat::kProtocol) {
      if (auto piece = wire::ChatCompletionMessageToolCallChunk::from_json(f->value)) {
        piece->index = state.position(choice_index, piece->index);
        pieces.push_back(std::move(*piece));
      }
    }
  }
  auto kept_content = take_key(kept, "content");
  if (text_at < delta.fragments.size())
    out.content = give(std::get<DeltaFragment::Text>(delta.fragments[text_at].value).text);
  else if (kept_content && kept_content->is_null()) out.content.set_null();
  if (!pieces.empty()) take_key(kept, "tool_calls");
  if (has_reasoning && !kept.contains("reasoning_content"))
    kept.append_unchecked("reasoning_content", json::Value(std::move(reasoning)));
  if (auto call = take_key(kept, "function_call"))
    if (auto read = wire::DeltaFunctionCall::from_json(*call)) out.function_call = std::move(*read);
  out.refusal = take_tristate_string(kept, "refusal");
  if (!pieces.empty()) out.tool_calls = std::move(pieces);
  out.extra = std::move(kept);
  return out;
}

}  // namespace

std::uint32_t StreamRenderState::position(std::uint32_t choice, std::uint32_t upstream_index) {
  std::uint32_t before = 0;
  for (const auto& [c, i] : seen_) {
    if (c != choice) continue;
    if (i == upstream_index) return before;
    ++before;
  }
  seen_.emplace_back(choice, upstream_index);
  return before;
}

wire::CreateChatCompletionStreamResponse chunk_to_wire(GatewayChunk chunk, std::string_view provider,
                                                       StreamRenderState& state) {
  json::Object kept = restore_openai_compat_extensions(std::move(chunk.extensions), provider);
  wire::CreateChatCompletionStreamResponse out;
  out.object = take_string(kept, "object").value_or("chat.completion.chunk");
  auto kept_usage = take_key(kept, "usage");
  if (chunk.usage) out.usage = usage_to_wire(*chunk.usage, provider);
  else if (kept_usage && kept_usage->is_null()) out.usage.set_null();
  out.id = std::move(chunk.id);

  out.choices.reserve(chunk.choices.size());
  std::uint32_t position = 0;
  for (auto& choice : chunk.choices) {
    json::Object c = restore_openai_compat_extensions(std::move(choice.extensions), provider);
    wire::StreamChoice w;
    w.index = index_or(take_key(c, "index"), position++);
    w.delta = render_delta(choice, provider, w.index, state);
    if (choice.finish_reason) w.finish_reason = std::string(finish_reason_text(*choice.finish_reason));
    w.logprobs = wire::ChoiceLogprobs::take_from(c);
    w.extra = std::move(c);
    out.choices.push_back(std::move(w));
  }
  out.model = std::move(chunk.model);
  take_top_level(kept, out);
  out.created = chunk.created.value_or(0);
  out.extra = std::move(kept);
  return out;
}

GatewayChunk chunk_from_wire(wire::CreateChatCompletionStreamResponse chunk) {
  GatewayChunk out;
  out.choices.reserve(chunk.choices.size());
  for (auto& c : chunk.choices) out.choices.push_back(choice_from_wire(std::move(c)));

  auto kept = keep_top_level(chunk, chunk.usage.is_null());

  out.id = std::move(chunk.id);
  out.model = std::move(chunk.model);
  out.created = chunk.created;
  if (auto* usage = chunk.usage.get()) out.usage = usage_from_wire(std::move(*usage));
  out.extensions = stash_openai_compat_extensions(std::move(kept));
  return out;
}

}  // namespace norvane::gateway::openai_compat
