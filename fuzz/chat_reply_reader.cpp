// Reads arbitrary bytes as an OpenAI-compatible provider's whole reply, as the client does with a 2xx body.
// A reply accepted must be JSON; written back it must read again to the same value, the value writer must agree
// with the text writer, and the caller's reply built from it through the neutral model must itself read back
// to the same value (its member order is not promised).
// A refusal must name a position inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/openai_compat/api/chat_completions/response.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::openai_compat::CreateChatCompletionResponse;
namespace fz = norvane::fuzz;
namespace gw = norvane::gateway::openai_compat;

auto parse_reply = [](std::string_view t) { return CreateChatCompletionResponse::parse(t); };
auto write_reply = [](const CreateChatCompletionResponse& r) { return CreateChatCompletionResponse::write_json(r); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto reply = parse_reply(input);
  if (!reply) {
    fz::check_position(reply.error(), input);
    return 0;
  }
  fz::require(norvane::json::parse(input).ok(), "a reply was read from text that is not JSON");

  const std::string written = write_reply(*reply);
  fz::require_same(norvane::json::to_string(norvane::json::to_value(*reply)), written,
                   "the value writer and the text writer disagree");
  fz::check_reads_back(written, parse_reply, write_reply, "provider reply", fz::Order::Free);

  // What the caller is given, for an OpenAI-compatible provider and for one with a namespace of its own.
  for (std::string_view provider : {"openai", "groq"}) {
    auto neutral = gw::response_from_wire(*parse_reply(written));
    const std::string copied = write_reply(gw::response_to_wire(neutral, provider));
    const std::string moved = write_reply(gw::response_to_wire(std::move(neutral), provider));
    fz::require_same(moved, copied, "moving the neutral reply changed the caller's reply");
    fz::check_reads_back(copied, parse_reply, write_reply, "caller reply", fz::Order::Free);
  }
  return 0;
}
