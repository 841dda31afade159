// Reads arbitrary bytes as the data of one event of an Anthropic provider's stream. A refusal is the
// provider's Decode error and marks the stream failed; an event accepted marks it finished exactly when it is
// message_stop or error, was JSON, and writes back to text that reads again to the same value, with the value
// writer agreeing. Neither flag is ever cleared.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "protocol/anthropic/messages/stream_event.hpp"
#include "support.hpp"

namespace {

using norvane::protocol::anthropic::MessageStreamEvent;
namespace an = norvane::protocol::anthropic;
namespace fz = norvane::fuzz;
namespace json = norvane::json;

auto write_event = [](const MessageStreamEvent& e) { return MessageStreamEvent::write_json(e); };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  bool finished = false;
  auto event = MessageStreamEvent::parse(input, "anthropic", finished);

  bool still_finished = true;
  auto again = MessageStreamEvent::parse(input, "anthropic", still_finished);
  fz::require(still_finished, "reading an event cleared the finished flag");
  fz::require(again.ok() == event.ok(), "the same data read twice gave different outcomes");

  if (!event) {
    fz::require(!finished, "a refused event finished the stream");
    fz::require(event.error().kind() == norvane::ErrorKind::Decode, "a refused event is not a Decode error",
                event.error().fmt());
    return 0;
  }
  fz::require(json::parse(input).ok(), "an event was read from text that is not JSON");
  bool ends = std::holds_alternative<an::MessageStopEvent>(event->value) ||
              std::holds_alternative<an::ErrorEvent>(event->value);
  fz::require(finished == ends, "finished is set for an event that does not end the stream, or not for one that does");

  const std::string written = write_event(*event);
  fz::require_same(json::to_string(json::to_value(*event)), written, "the value writer and the text writer disagree");
  fz::require_same(write_event(*again), written, "the same data read twice wrote back differently");
  fz::check_reads_back(
      written,
      [](std::string_view t) {
        bool f = false;
        return MessageStreamEvent::parse(t, "anthropic", f);
      },
      write_event, "stream event", fz::Order::Free);
  return 0;
}
