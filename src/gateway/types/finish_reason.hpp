#pragma once
// Why a choice stopped: the upstream's own text plus the kind it stands for.
#include <cstdint>
#include <string>
#include <string_view>

namespace norvane::gateway {

enum class FinishKind : std::uint8_t { stop, length, tool_calls, content_filter, other };

struct FinishReason {
  std::string text;
  FinishKind kind = FinishKind::other;
  friend bool operator==(const FinishReason&, const FinishReason&) = default;
};

FinishKind finish_reason_kind(std::string_view text) noexcept;
// The text as written when it already reads as `kind` (or the kind is other); the kind's canonical text
// otherwise, so an Anthropic "end_turn" of kind stop goes out as "stop".
std::string_view finish_reason_text(std::string_view text, FinishKind kind) noexcept;
inline std::string_view finish_reason_text(const FinishReason& f) noexcept {
  return finish_reason_text(f.text, f.kind);
}

}  // namespace norvane::gateway
