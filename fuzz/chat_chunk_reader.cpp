// Reads arbitrary bytes as the data of one chunk of an OpenAI-compatible provider's stream. A chunk accepted
// must be JSON; written back it must read again to the same value, and the value writer must agree with the
// text writer. A refusal must name a position inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/stream_response.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::openai_compat::CreateChatCompletionStreamResponse;
namespace fz = norvane::fuzz;

auto parse_chunk = [](std::string_view t) { return CreateChatCompletionStreamResponse::parse(t); };
auto write_chunk = [](const CreateChatCompletionStreamResponse& c) {
  return CreateChatCompletionStreamResponse::write_json(c);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto chunk = parse_chunk(input);
  if (!chunk) {
    fz::check_position(chunk.error(), input);
    return 0;
  }
  fz::require(norvane::json::parse(input).ok(), "a chunk was read from text that is not JSON");

  const std::string written = write_chunk(*chunk);
  fz::require_same(norvane::json::to_string(norvane::json::to_value(*chunk)), written,
                   "the value writer and the text writer disagree");
  fz::check_reads_back(written, parse_chunk, write_chunk, "provider chunk", fz::Order::Free);
  return 0;
}
