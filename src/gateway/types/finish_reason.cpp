/*
 * Maps finish-reason text to a kind and back, keeping the upstream's own text whenever it already
 * agrees with its kind.
 */
#include "gateway/types/finish_reason.hpp"

namespace norvane::gateway {

FinishKind finish_reason_kind(std::string_view text) noexcept {
  if (text == "stop") return FinishKind::stop;
  if (text == "length") return FinishKind::length;
  if (text == "tool_calls") return FinishKind::tool_calls;
  if (text == "content_filter") return FinishKind::content_filter;
  return FinishKind::other;
}

std::string_view finish_reason_text(std::string_view text, FinishKind kind) noexcept {
  // For example, text "end_turn" with kind stop reads as other, not stop, so "stop" is returned.
  // Text "length" with kind length is returned as it is.
  if (kind == FinishKind::other || finish_reason_kind(text) == kind) return text;
  switch (kind) {
    case FinishKind::stop: return "stop";
    case FinishKind::length: return "length";
    case FinishKind::tool_calls: return "tool_calls";
    case FinishKind::content_filter: return "content_filter";
    case FinishKind::other: break;
  }
  return text;
}

}  // namespace norvane::gateway
