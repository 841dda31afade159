/*
 * Reads a wire role text into a Role, keeping any text that is not one of the four role names.
 */
#include "gateway/types/role.hpp"

#include <utility>

namespace norvane::gateway {

ParsedRole parse_role(std::string text) {
  if (text == "system") return {Role::system, std::nullopt};
  if (text == "user") return {Role::user, std::nullopt};
  if (text == "assistant") return {Role::assistant, std::nullopt};
  if (text == "tool") return {Role::tool, std::nullopt};
  // Only this exact text maps to system: "Developer" falls through to user and is kept as written.
  if (text == "developer") return {Role::system, std::move(text)};
  return {Role::user, std::move(text)};
}

}  // namespace norvane::gateway
