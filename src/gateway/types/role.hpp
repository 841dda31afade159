#pragma once
// Conversation roles. A wire role text that is not one of the four names is kept beside the role so that a
// renderer of the same protocol can write it back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace norvane::gateway {

enum class Role : std::uint8_t { system, user, assistant, tool };

constexpr std::string_view role_text(Role r) noexcept {
  switch (r) {
    case Role::system: return "system";
    case Role::user: return "user";
    case Role::assistant: return "assistant";
    case Role::tool: return "tool";
  }
  return "user";
}

struct ParsedRole {
  Role role = Role::user;
  // The wire text when it must be written back instead of the role's own name.
  std::optional<std::string> kept;
};

// Exact, case-sensitive: "developer" reads as system and is kept; any other unknown text reads as user and is
// kept as written.
ParsedRole parse_role(std::string text);

}  // namespace norvane::gateway
