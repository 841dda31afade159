/*
 * Takes one key out of a JSON object and reads it back as a string, or as a string-or-null
 * tristate.
 */
#include "gateway/openai_compat/api/chat_completions/kept.hpp"

namespace norvane::gateway::openai_compat {

std::optional<std::string> take_string(json::Object& o, std::string_view key) {
  auto v = take_key(o, key);
  if (v && v->is_string()) return std::move(v->as_string());
  return std::nullopt;
}

json::Tristate<std::string> take_tristate_string(json::Object& o, std::string_view key) {
  auto v = take_key(o, key);
  if (!v) return {};
  if (v->is_null()) return json::Tristate<std::string>::null();
  if (v->is_string()) return std::move(v->as_string());
  // The key is removed even here, so a value of another type is dropped rather than left in `o`.
  return {};
}

}  // namespace norvane::gateway::openai_compat
