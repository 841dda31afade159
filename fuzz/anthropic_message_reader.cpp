// Reads arbitrary bytes as an Anthropic provider's whole reply, as the client does with a 2xx body. The text
// reader and the reader from a JSON value must accept the same replies (but for a key given twice, which only
// the text shows) and read them alike; a reply accepted must write back to text that reads again to the same
// value, with the value writer agreeing; and the caller's chat-completions reply built from it must read back to
// the same value. A refusal must name a position inside the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/anthropic/api/messages/response.hpp"
#include "gateway/openai_compat/api/chat_completions/response.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/anthropic/messages/message.hpp"
#include "protocol/openai_compat/chat_completions/response.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::anthropic::Message;
using norvane::protocol::openai_compat::CreateChatCompletionResponse;
namespace fz = norvane::fuzz;
namespace json = norvane::json;

auto parse_reply = [](std::string_view t) { return Message::parse(t); };
auto write_reply = [](const Message& m) { return json::write(m); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto message = parse_reply(input);
  auto value = json::parse(input);
  if (!value) {
    fz::require(!message, "a reply was read from text that is not JSON");
    fz::check_position(message.error(), input);
    return 0;
  }
  auto from_value = json::from_value<Message>(*value);
  if (!message) {
    fz::check_position(message.error(), input);
    if (!fz::repeats_a_key(input))
      fz::require(!from_value, "the value reader accepted a reply the text reader refused", message.error().display());
    return 0;
  }
  if (!from_value) fz::fault("the value reader refused a reply the text reader accepted", from_value.error().display());

  const std::string written = write_reply(*message);
  fz::require_same(write_reply(*from_value), written, "the text and value readers read the reply differently");
  fz::require_same(json::to_string(json::to_value(*message)), written, "the value writer and the text writer disagree");
  fz::check_reads_back(written, parse_reply, write_reply, "provider reply", fz::Order::Free);

  auto neutral = norvane::gateway::anthropic::response_from_anthropic(std::move(*message));
  const std::string caller = CreateChatCompletionResponse::write_json(
      norvane::gateway::openai_compat::response_to_wire(std::move(neutral), "anthropic"));
  fz::check_reads_back(
      caller, [](std::string_view t) { return CreateChatCompletionResponse::parse(t); },
      [](const CreateChatCompletionResponse& r) { return CreateChatCompletionResponse::write_json(r); }, "caller reply",
      fz::Order::Free);
  return 0;
}
