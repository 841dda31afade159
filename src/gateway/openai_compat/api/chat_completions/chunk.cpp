#include "gateway/openai_compat/api/chat_completions/chunk.hpp"

#include <array>
#include <initializer_list>
#include <string>
#include <type_traits>

#include "gateway/openai_compat/api/chat_completions/kept.hpp"
#include "gateway/openai_compat/api/chat_completions/usage.hpp"
#include "gateway/types/extensions.hpp"
#include "json/writer.hpp"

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
bool plain_piece(const wire::ChatCompletionMessageToolCallChunk& piece) {
  const auto& f = piece.function;
  return f && (!piece.type || *piece.type == "function") && piece.extra.empty() && f->extra.empty() &&
         (f->name || f->arguments);
}

void add_piece(std::vector<DeltaFragment>& fragments, wire::ChatCompletionMessageToolCallChunk piece) {
  auto& f = piece.function;
  if (!plain_piece(piece)) {
    add(fragments, DeltaFragment::Foreign{wire::ChatCompletionMessageToolCallChunk::to_json(piece),
                                          protocol::openai_compat::kProtocol});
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
               f && protocol::descriptor(f->origin).capabilities.foreign_tool_call_pieces) {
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

// Whether the neutral way gives this chunk back as read, but for its model, its tool-call numbers and the order
// of its undeclared keys (`KeptOrder`). Step by step: the id, created, object, service tier, fingerprint, a
// null usage and the undeclared keys are kept as they are; a choice's index and a null logprobs likewise; a
// role is kept as text when it is no neutral role's own; content, refusal and finish reason pass as text; a
// plain tool-call piece goes back field for field; a usage without details passes as its counts and its
// undeclared keys. What is not shown to come back unchanged takes the neutral way: a moderation, logprobs, a
// legacy function call (each rebuilt from JSON, dropped if it does not read), usage details (rebuilt from the
// neutral counts, a counter moving to the end), an empty tool-call list (left among the undeclared keys) and
// any other tool-call piece (rebuilt from its JSON).
bool renders_as_read(const wire::CreateChatCompletionStreamResponse& chunk) {
  if (chunk.moderation.is_present()) return false;
  if (const auto* usage = chunk.usage.get())
    if (usage->prompt_tokens_details || usage->completion_tokens_details) return false;
  for (const auto& choice : chunk.choices) {
    if (choice.logprobs.get()) return false;
    const auto& delta = choice.delta;
    if (delta.function_call) return false;
    if (delta.tool_calls) {
      if (delta.tool_calls->empty()) return false;
      for (const auto& piece : *delta.tool_calls)
        if (!plain_piece(piece)) return false;
    }
  }
  return true;
}

// The neutral way keeps a record's declared fields with its undeclared keys in one object, then takes the
// declared ones out again; each removal moves the object's last member into the freed slot, so undeclared keys
// may come back in another order. This replays those removals on tags: declared keys as negative tags in the
// order they were put in, then the undeclared keys as 0, 1, ...
class KeptOrder {
 public:
  static constexpr std::size_t kMax = 24;  // more members than this take the neutral way

  // False when the object would be too large to replay here.
  bool build(std::initializer_list<std::pair<int, bool>> declared, std::size_t undeclared) {
    size_ = 0;
    for (const auto& [tag, present] : declared)
      if (present) tags_[size_++] = static_cast<std::int8_t>(tag);
    if (size_ + undeclared > kMax) return false;
    for (std::size_t i = 0; i < undeclared; ++i) tags_[size_++] = static_cast<std::int8_t>(i);
    return true;
  }
  void take(int tag) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (tags_[i] != tag) continue;
      tags_[i] = tags_[size_ - 1];
      --size_;
      return;
    }
  }
  // Puts `extra` in the replayed order (unless `dry`); false if a declared key was left in (it would come
  // back among the undeclared ones).
  bool apply(json::Object& extra, bool dry) const {
    bool moved = false;
    for (std::size_t i = 0; i < size_; ++i) {
      if (tags_[i] < 0) return false;
      moved = moved || tags_[i] != static_cast<std::int8_t>(i);
    }
    if (!moved || dry) return true;
    json::Object ordered;
    ordered.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      auto& m = extra[static_cast<std::size_t>(tags_[i])];
      ordered.append_unchecked(std::move(m.key), std::move(m.value));
    }
    extra = std::move(ordered);
    return true;
  }

 private:
  std::array<std::int8_t, kMax> tags_{};
  std::size_t size_ = 0;
};

// A role the neutral chunk keeps as text (as `parse_role` does): any but the four it has a role of its own for.
bool role_kept_as_text(std::string_view role) {
  return role != "system" && role != "user" && role != "assistant" && role != "tool";
}

enum Kept : int { kObject = -1, kModeration = -2, kServiceTier = -3, kFingerprint = -4, kUsage = -5,
                  kIndex = -1, kLogprobs = -2,
                  kRole = -1, kRefusal = -2, kFunctionCall = -3, kContent = -4, kToolCalls = -5 };

// Puts each undeclared-key object of `chunk` in the order the neutral way gives it, in the order of its
// removals there (`keep_top_level`, `keep_choice` and `choice_from_wire` build; `chunk_to_wire` and
// `render_delta` take). False when that cannot be replayed here; a `dry` run only tells, changing nothing.
bool reorder_as_neutral(wire::CreateChatCompletionStreamResponse& chunk, bool dry) {
  KeptOrder order;
  for (auto& choice : chunk.choices) {
    auto& d = choice.delta;
    // Fewer than two undeclared keys come back as they are: every declared key built in is taken out again
    // (the one that is not, an empty tool-call list, never comes this way).
    if (d.extra.size() >= 2) {
      if (!order.build({{kRole, d.role && role_kept_as_text(*d.role)}, {kRefusal, d.refusal.is_present()},
                        {kFunctionCall, d.function_call.has_value()}, {kContent, d.content.is_null()},
                        {kToolCalls, d.tool_calls && d.tool_calls->empty()}},
                       d.extra.size()))
        return false;
      for (int tag : {kRole, kContent, kFunctionCall, kRefusal}) order.take(tag);
      if (!order.apply(d.extra, dry)) return false;
    }
    if (choice.extra.size() >= 2) {
      if (!order.build({{kIndex, true}, {kLogprobs, choice.logprobs.is_present()}}, choice.extra.size()))
        return false;
      for (int tag : {kIndex, kLogprobs}) order.take(tag);
      if (!order.apply(choice.extra, dry)) return false;
    }
  }
  if (chunk.extra.size() < 2) return true;
  if (!order.build({{kObject, true}, {kModeration, chunk.moderation.is_present()},
                    {kServiceTier, chunk.service_tier.is_present()},
                    {kFingerprint, chunk.system_fingerprint.has_value()}, {kUsage, chunk.usage.is_null()}},
                   chunk.extra.size()))
    return false;
  for (int tag : {kObject, kUsage, kModeration, kServiceTier, kFingerprint}) order.take(tag);
  return order.apply(chunk.extra, dry);
}

}  // namespace

bool write_caller_chunk(wire::CreateChatCompletionStreamResponse& chunk, std::string_view model,
                        StreamRenderState& state, std::string& out) {
  // Checked in full before anything changes, so a chunk refused here goes the neutral way as read.
  if (!renders_as_read(chunk) || !reorder_as_neutral(chunk, true)) return false;
  reorder_as_neutral(chunk, false);
  // Numbered in the order the neutral way meets them: choice by choice, piece by piece.
  for (auto& choice : chunk.choices)
    if (choice.delta.tool_calls)
      for (auto& piece : *choice.delta.tool_calls) piece.index = state.position(choice.index, piece.index);
  json::ObjectWriter w(out);
  json::write_members_taking(w, chunk, [&](const auto& field) {
    using F = std::decay_t<decltype(field)>;
    if constexpr (F::key == "model") {
      json::append_quoted(w.plain_key(F::written_key), model);
      return true;
    } else {
      return false;
    }
  });
  w.close();
  return true;
}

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
