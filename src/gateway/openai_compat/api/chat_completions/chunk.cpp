#include "gateway/openai_compat/api/chat_completions/chunk.hpp"

#include <array>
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
  auto& fragments = out.delta.fragments;
  fragments.reserve(2 + (d.tool_calls ? d.tool_calls->size() : 0));
  if (const auto* r = d.extra.find("reasoning_content"); r && r->is_string())
    add(fragments, DeltaFragment::Reasoning{r->as_string(), std::string(kOpenAiCompatNamespace)});
  if (auto* text = d.content.get()) add(fragments, DeltaFragment::Text{std::move(*text)});
  if (d.tool_calls)
    for (auto& piece : *d.tool_calls) add_piece(fragments, std::move(piece));  // the list keeps its size

  json::Object dk;
  for_each_kept<kDeltaKept.put>([&](auto field) {
    switch (field()) {
      case DeltaKept::Role:
        if (d.role) {
          auto role = parse_role(std::move(*d.role));
          out.delta.role = role.role;
          if (role.kept) dk.append_unchecked("role", json::Value(std::move(*role.kept)));
        }
        break;
      case DeltaKept::Refusal:
        if (d.refusal.is_present())
          dk.put("refusal", d.refusal.is_null() ? json::Value() : json::Value(std::move(*d.refusal)));
        break;
      case DeltaKept::FunctionCall:
        if (d.function_call) dk.put("function_call", wire::DeltaFunctionCall::to_json(*d.function_call));
        break;
      case DeltaKept::Content:
        if (d.content.is_null()) dk.put("content", json::Value());
        break;
      case DeltaKept::ToolCalls:
        if (d.tool_calls && d.tool_calls->empty()) dk.put("tool_calls", json::Value(json::Array{}));
        break;
      case DeltaKept::ReasoningContent:
        break;  // an undeclared key, kept with the others below
    }
  });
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
  wire::ChatCompletionStreamResponseDelta out;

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

  json::Object kept = restore_openai_compat_extensions(std::move(delta.extensions), provider);
  std::optional<json::Value> kept_content;
  for_each_kept<kDeltaKept.take>([&](auto field) {
    switch (field()) {
      case DeltaKept::Role:
        out.role = take_string(kept, "role");
        break;
      case DeltaKept::Content:
        kept_content = take_key(kept, "content");
        break;
      case DeltaKept::ToolCalls:
        if (!pieces.empty()) take_key(kept, "tool_calls");
        break;
      case DeltaKept::ReasoningContent:
        if (has_reasoning && !kept.contains("reasoning_content"))
          kept.append_unchecked("reasoning_content", json::Value(std::move(reasoning)));
        break;
      case DeltaKept::FunctionCall:
        if (auto call = take_key(kept, "function_call"))
          if (auto read = wire::DeltaFunctionCall::from_json(*call)) out.function_call = std::move(*read);
        break;
      case DeltaKept::Refusal:
        out.refusal = take_tristate_string(kept, "refusal");
        break;
    }
  });
  if (!out.role && delta.role) out.role = std::string(role_text(*delta.role));
  if (text_at < delta.fragments.size())
    out.content = give(std::get<DeltaFragment::Text>(delta.fragments[text_at].value).text);
  else if (kept_content && kept_content->is_null()) out.content.set_null();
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

// Replays, on tags, what the neutral way does to one kept object: the declared fields it puts in (in the
// layout's put order), then the undeclared keys, then the layout's takes, each moving the last member into the
// freed slot. Declared fields tag as negative numbers, the undeclared keys as 0, 1, ... in their order.
class KeptOrder {
 public:
  static constexpr std::size_t kMax = 24;  // more members than this take the neutral way

  // `puts(field)` and `takes(field)` tell whether the reader puts the field in and the renderer takes it out.
  // False when the object is too large to replay.
  template <class Field, std::size_t Put, std::size_t Take, class Puts, class Takes>
  bool replay(const KeptLayout<Field, Put, Take>& layout, Puts&& puts, Takes&& takes, std::size_t undeclared) {
    size_ = 0;
    for (Field field : layout.put)
      if (puts(field)) tags_[size_++] = declared_tag(field);
    if (size_ + undeclared > kMax) return false;
    for (std::size_t i = 0; i < undeclared; ++i) tags_[size_++] = static_cast<std::int8_t>(i);
    for (Field field : layout.take)
      if (takes(field)) take(declared_tag(field));
    return true;
  }
  // False if a declared key was left in: it would come back among the undeclared ones.
  bool only_undeclared_left() const {
    for (std::size_t i = 0; i < size_; ++i)
      if (tags_[i] < 0) return false;
    return true;
  }
  // Puts `extra` in the replayed order; only after `only_undeclared_left`.
  void reorder(json::Object& extra) const {
    bool moved = false;
    for (std::size_t i = 0; i < size_; ++i) moved = moved || tags_[i] != static_cast<std::int8_t>(i);
    if (!moved) return;
    json::Object ordered;
    ordered.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) {
      auto& m = extra[static_cast<std::size_t>(tags_[i])];
      ordered.append_unchecked(std::move(m.key), std::move(m.value));
    }
    extra = std::move(ordered);
  }

 private:
  template <class Field>
  static std::int8_t declared_tag(Field field) {
    return static_cast<std::int8_t>(-1 - static_cast<int>(field));
  }
  // A field never put in is no member: taking it changes nothing.
  void take(std::int8_t tag) {
    for (std::size_t i = 0; i < size_; ++i) {
      if (tags_[i] != tag) continue;
      tags_[i] = tags_[size_ - 1];
      --size_;
      return;
    }
  }

  std::array<std::int8_t, kMax> tags_{};
  std::size_t size_ = 0;
};

// A role the neutral chunk keeps as text (as `parse_role` does): any but the four it has a role of its own for.
bool role_kept_as_text(std::string_view role) {
  return role != "system" && role != "user" && role != "assistant" && role != "tool";
}

// Replays each undeclared-key object of a chunk that `renders_as_read` passed (each choice's delta and the
// choice, then the chunk) and hands `f` its replay and the object; stops at the first false. Which fields the
// reader puts in mirrors `choice_from_wire`, `keep_choice` and `keep_top_level`. An object with fewer than two
// undeclared keys is left out: they come back as they are, since every declared field put in is taken out again
// (but an empty tool-call list, which never comes this way).
template <class Chunk, class F>
bool each_kept_object(Chunk& chunk, F&& f) {
  KeptOrder order;
  auto takes_all = [](auto) { return true; };
  for (auto& choice : chunk.choices) {
    auto& d = choice.delta;
    if (d.extra.size() >= 2) {
      auto puts = [&](DeltaKept field) {
        switch (field) {
          case DeltaKept::Role: return d.role && role_kept_as_text(*d.role);
          case DeltaKept::Refusal: return d.refusal.is_present();
          case DeltaKept::FunctionCall: return d.function_call.has_value();
          case DeltaKept::Content: return d.content.is_null();
          case DeltaKept::ToolCalls: return d.tool_calls && d.tool_calls->empty();
          case DeltaKept::ReasoningContent: return false;  // an undeclared key here
        }
        return false;
      };
      auto takes = [&](DeltaKept field) {
        switch (field) {
          // Taken only when pieces are written: on this path every piece is plain, so when the list has any.
          case DeltaKept::ToolCalls: return d.tool_calls && !d.tool_calls->empty();
          // Put back only when no reasoning_content is kept; on this path reasoning only ever comes from one.
          case DeltaKept::ReasoningContent: return false;
          case DeltaKept::Role:
          case DeltaKept::Refusal:
          case DeltaKept::FunctionCall:
          case DeltaKept::Content: return true;
        }
        return true;
      };
      if (!order.replay(kDeltaKept, puts, takes, d.extra.size()) || !f(order, d.extra)) return false;
    }
    if (choice.extra.size() >= 2) {
      auto puts = [&](ChoiceKept field) { return field == ChoiceKept::Index || choice.logprobs.is_present(); };
      if (!order.replay(kChoiceKept, puts, takes_all, choice.extra.size()) || !f(order, choice.extra)) return false;
    }
  }
  if (chunk.extra.size() < 2) return true;
  auto puts = [&](TopKept field) {
    switch (field) {
      case TopKept::Object: return true;
      case TopKept::Moderation: return chunk.moderation.is_present();
      case TopKept::ServiceTier: return chunk.service_tier.is_present();
      case TopKept::Fingerprint: return chunk.system_fingerprint.has_value();
      case TopKept::Usage: return chunk.usage.is_null();
    }
    return false;
  };
  return order.replay(kTopKept, puts, takes_all, chunk.extra.size()) && f(order, chunk.extra);
}

// Whether every undeclared-key object of `chunk` (one that `renders_as_read` passed) can be put in the order the
// neutral way gives it here.
bool can_reorder(const wire::CreateChatCompletionStreamResponse& chunk) {
  return each_kept_object(chunk,
                          [](const KeptOrder& order, const json::Object&) { return order.only_undeclared_left(); });
}

// Puts them in that order; only after `can_reorder`.
void reorder(wire::CreateChatCompletionStreamResponse& chunk) {
  each_kept_object(chunk, [](const KeptOrder& order, json::Object& extra) {
    order.reorder(extra);
    return true;
  });
}

}  // namespace

bool write_caller_chunk(wire::CreateChatCompletionStreamResponse& chunk, std::string_view model,
                        StreamRenderState& state, std::string& out) {
  // Checked in full before anything changes, so a chunk refused here goes the neutral way as read.
  if (!renders_as_read(chunk) || !can_reorder(chunk)) return false;
  reorder(chunk);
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
  std::optional<json::Value> kept_usage;
  take_top_level(kept, out, "chat.completion.chunk", &kept_usage);
  if (chunk.usage) out.usage = usage_to_wire(*chunk.usage, provider);
  else if (kept_usage && kept_usage->is_null()) out.usage.set_null();
  out.id = std::move(chunk.id);

  out.choices.reserve(chunk.choices.size());
  std::uint32_t position = 0;
  for (auto& choice : chunk.choices) {
    json::Object c = restore_openai_compat_extensions(std::move(choice.extensions), provider);
    wire::StreamChoice w;
    take_choice(c, w, position++);
    w.delta = render_delta(choice, provider, w.index, state);
    if (choice.finish_reason) w.finish_reason = std::string(finish_reason_text(*choice.finish_reason));
    w.extra = std::move(c);
    out.choices.push_back(std::move(w));
  }
  out.model = std::move(chunk.model);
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
