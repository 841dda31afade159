#include "gateway/anthropic/api/messages/render.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "gateway/anthropic/api/messages/block_conversion.hpp"
#include "gateway/anthropic/api/messages/extensions.hpp"
#include "gateway/anthropic/api/messages/refusals.hpp"
#include "gateway/anthropic/api/messages/settings.hpp"

namespace norvane::gateway::anthropic {

namespace wire = protocol::anthropic;

namespace {

// The blocks the refusals look at: those of each turn and, one level down, those inside its tool results.
template <class Pred>
bool any_block(const GatewayRequest& r, Pred&& pred) {
  for (const auto& turn : r.messages) {
    for (const auto& b : turn.content) {
      if (pred(b)) return true;
      if (const auto* result = b.get<GatewayBlock::ToolResult>())
        for (const auto& inner : result->content)
          if (pred(inner)) return true;
    }
  }
  return false;
}

bool untyped_inline_bytes(const GatewayBlock& b) {
  const MediaSource* source = nullptr;
  if (const auto* i = b.get<GatewayBlock::Image>()) source = &i->source;
  else if (const auto* a = b.get<GatewayBlock::Audio>()) source = &a->source;
  else if (const auto* d = b.get<GatewayBlock::Document>()) source = &d->source;
  const auto* bytes = source ? std::get_if<MediaSource::Base64>(&source->value) : nullptr;
  return bytes && bytes->media_type.empty();
}

bool reasoning_requested(const std::optional<ReasoningConfig>& r) {
  return r && r->enabled != false && (r->enabled == true || r->effort || r->budget_tokens);
}

// What an exclusion can apply to: thinking switched on, or a budget that is not overruled by switching it off.
// An effort alone is no thinking mode.
bool thinking_mode(const ReasoningConfig& r) { return r.enabled == true || (r.budget_tokens && r.enabled != false); }

// Anthropic wants an assistant turn holding a tool call to open with its own signed thinking block when
// thinking is on; a turn that came through chat completions cannot carry one.
bool tool_call_without_thinking(const GatewayRequest& r) {
  for (const auto& turn : r.messages) {
    if (turn.role != Role::assistant) continue;
    bool call = false, reasoning = false;
    for (const auto& b : turn.content) {
      call = call || b.get<GatewayBlock::ToolCall>();
      reasoning = reasoning || b.get<GatewayBlock::Reasoning>();
    }
    if (call && !reasoning) return true;
  }
  return false;
}

Result<Unit> refuse(const GatewayRequest& r) {
  if (any_block(r, [](const GatewayBlock& b) { return b.get<GatewayBlock::Audio>() != nullptr; }))
    return fail(Error::not_implemented(kRefuseAudio));
  if (r.cache) return fail(Error::not_implemented(kRefuseRequestCacheHint));
  // A request first written in a form that can carry signed thinking blocks may carry them along.
  bool exempt = r.origin && protocol::descriptor(*r.origin).capabilities.signed_reasoning_in_requests;
  if (reasoning_requested(r.reasoning) && !exempt && tool_call_without_thinking(r))
    return fail(Error::not_implemented(kRefuseThinkingOverToolCall));
  if (any_block(r, untyped_inline_bytes)) return fail(Error::not_implemented(kRefuseUntypedInlineBytes));
  if (r.reasoning && r.reasoning->exclude && !thinking_mode(*r.reasoning))
    return fail(Error::not_implemented(kRefuseExclusionWithoutThinking));
  return Unit{};
}

// Converts the blocks of a run of turns in order, leaving out those with no Anthropic form. Turns held
// mutable are the renderer's own: their blocks are taken apart rather than copied from.
template <class Message>
Result<std::vector<wire::ContentBlock>> convert_blocks(Message* first, Message* last) {
  std::vector<wire::ContentBlock> out;
  for (auto* turn = first; turn != last; ++turn) {
    for (auto& b : turn->content) {
      auto converted = [&] {
        if constexpr (std::is_const_v<Message>) return block_to_content_block(b);
        else return block_to_content_block(std::move(b));
      }();
      if (!converted) return fail(std::move(converted).error());
      if (*converted) out.push_back(std::move(**converted));
    }
  }
  return out;
}

bool plain_text(const wire::ContentBlock& b) {
  const auto* t = std::get_if<wire::TextBlock>(&b.value);
  return t && t->cache_control.is_absent() && t->extra.empty();
}

// One message from a group of turns: a lone assistant or user turn, or a run of tool turns whose results
// Anthropic wants together in one user message.
template <class Message>
Result<wire::RequestMessage> render_group(Message* first, Message* last, std::string_view provider) {
  wire::RequestMessage m;
  json::Object kept = restore_anthropic_extensions(first->extensions, provider);
  if (auto role = take_key(kept, "role"); role && role->is_string()) m.role = std::move(role->as_string());
  else m.role = first->role == Role::assistant ? "assistant" : "user";

  bool have_content = false;
  if (auto content = take_key(kept, "content")) {
    if (auto read = wire::MessageContent::from_json(*content)) {
      m.content = std::move(*read);
      have_content = true;
    }
  }
  if (!have_content) {
    auto blocks = convert_blocks(first, last);
    if (!blocks) return fail(std::move(blocks).error());
    if (blocks->size() == 1 && plain_text(blocks->front()))
      m.content.value = std::move(std::get<wire::TextBlock>(blocks->front().value).text);
    else
      m.content.value = std::move(*blocks);
  }
  m.extra = std::move(kept);
  return m;
}

template <class Turns>
Result<std::vector<wire::RequestMessage>> render_conversation(Turns& turns, std::size_t start,
                                                              std::string_view provider) {
  std::vector<wire::RequestMessage> out;
  auto merges = [&](std::size_t i) {
    return turns[i].role == Role::tool && !extensions_hold_content(turns[i].extensions, provider);
  };
  for (std::size_t i = start; i < turns.size();) {
    std::size_t end = i + 1;
    if (merges(i))
      while (end < turns.size() && merges(end)) ++end;
    auto m = render_group(turns.data() + i, turns.data() + end, provider);
    if (!m) return fail(std::move(m).error());
    out.push_back(std::move(*m));
    i = end;
  }
  return out;
}

template <class Turns>
Result<std::optional<wire::SystemPrompt>> render_system(Turns& turns, std::size_t count) {
  using Prompt = std::optional<wire::SystemPrompt>;
  auto* only = static_cast<decltype(turns.data()->content.data())>(nullptr);
  std::size_t blocks = 0;
  for (std::size_t i = 0; i < count; ++i) {
    blocks += turns[i].content.size();
    if (!turns[i].content.empty() && !only) only = &turns[i].content.front();
  }
  if (blocks == 0) return Prompt{};
  if (blocks == 1)
    if (auto* t = only->template get<GatewayBlock::Text>(); t && !t->cache) {
      if constexpr (std::is_const_v<std::remove_pointer_t<decltype(t)>>) return Prompt{wire::SystemPrompt{t->text}};
      else return Prompt{wire::SystemPrompt{std::move(t->text)}};
    }
  auto converted = convert_blocks(turns.data(), turns.data() + count);
  if (!converted) return fail(std::move(converted).error());
  return Prompt{wire::SystemPrompt{std::move(*converted)}};
}

template <class Request>
Result<wire::MessagesRequest> render(Request& request, std::string_view provider,
                                     std::optional<std::uint32_t> max_output_tokens) {
  if (auto refused = refuse(request); !refused) return fail(std::move(refused).error());

  json::Object kept = restore_anthropic_extensions(request.extensions, provider);

  auto& turns = request.messages;
  std::size_t leading = 0;
  while (leading < turns.size() && turns[leading].role == Role::system) ++leading;
  for (std::size_t i = leading; i < turns.size(); ++i)
    if (turns[i].role == Role::system) return fail(Error::not_implemented(kRefuseLateSystemTurn));

  wire::MessagesRequest out;
  // The conversation converts before the system prompt, so its errors are the ones reported first.
  auto messages = render_conversation(turns, leading, provider);
  if (!messages) return fail(std::move(messages).error());
  out.messages = std::move(*messages);
  auto system = render_system(turns, leading);
  if (!system) return fail(std::move(system).error());

  if (auto settled = render_settings(request, max_output_tokens, kept, std::move(*system), out); !settled)
    return fail(std::move(settled).error());
  out.extra = std::move(kept);
  return out;
}

}  // namespace

Result<wire::MessagesRequest> render_anthropic_request(const GatewayRequest& request, std::string_view provider,
                                                       std::optional<std::uint32_t> max_output_tokens) {
  return render(request, provider, max_output_tokens);
}

Result<wire::MessagesRequest> render_anthropic_request(GatewayRequest&& request, std::string_view provider,
                                                       std::optional<std::uint32_t> max_output_tokens) {
  return render(request, provider, max_output_tokens);
}

}  // namespace norvane::gateway::anthropic
