/*
 * Reading and writing of the whole chat reply. The string-returning writer starts a fresh string
 * and delegates to the appending one.
 */
#include "protocol/openai_compat/chat_completions/response.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<CreateChatCompletionResponse> CreateChatCompletionResponse::parse(std::string_view body) {
  return json::read<CreateChatCompletionResponse>(body);
}

std::string CreateChatCompletionResponse::write_json(const CreateChatCompletionResponse& reply) {
  std::string out;
  // Only a starting capacity; the writer grows the string as far as the reply needs.
  out.reserve(128);
  write_json(reply, out);
  return out;
}
void CreateChatCompletionResponse::write_json(const CreateChatCompletionResponse& reply, std::string& out) {
  json::write(out, reply);
}

}  // namespace norvane::protocol::openai_compat
