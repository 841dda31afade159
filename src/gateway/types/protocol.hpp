#pragma once
// The wire protocol in which a candidate is spoken to, and in which a neutral request was first written.
#include <cstdint>
#include <string_view>

namespace norvane::gateway {

enum class Protocol : std::uint8_t { openai_compat = 0, anthropic = 1 };

constexpr std::string_view protocol_name(Protocol p) noexcept {
  return p == Protocol::openai_compat ? "openai_compat" : "anthropic";
}

}  // namespace norvane::gateway
