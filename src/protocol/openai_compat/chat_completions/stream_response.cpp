/*
 * Entry points for one streamed chunk. One parse takes a whole JSON text and the other takes a
 * reader already inside the object. The string-returning writer pre-sizes a buffer and delegates
 * to the overload that writes into a caller's string.
 */
#include "protocol/openai_compat/chat_completions/stream_response.hpp"

namespace norvane::protocol::openai_compat {

json::ReadResult<CreateChatCompletionStreamResponse> CreateChatCompletionStreamResponse::parse(std::string_view text) {
  return json::read<CreateChatCompletionStreamResponse>(text);
}
json::ReadResult<CreateChatCompletionStreamResponse> CreateChatCompletionStreamResponse::parse(json::Reader& r) {
  return json::read_members<CreateChatCompletionStreamResponse>(r);
}

std::string CreateChatCompletionStreamResponse::write_json(const CreateChatCompletionStreamResponse& chunk) {
  // Room for a typical chunk (a few hundred bytes) at once, rather than growing through 128 and 256.
  std::string out;
  out.reserve(512);
  write_json(chunk, out);
  return out;
}
void CreateChatCompletionStreamResponse::write_json(const CreateChatCompletionStreamResponse& chunk,
                                                    std::string& out) {
  json::write(out, chunk);
}

}  // namespace norvane::protocol::openai_compat
