/*
 * Parses the data text of one server-sent event into a stream event, and writes an event back to
 * compact text. Parsing first tries a direct read from the text. Otherwise it reads a generic
 * value, dispatches on its tag, and then checks that no text follows.
 */
#include "protocol/anthropic/messages/stream_event.hpp"

#include "protocol/anthropic/messages/wire.hpp"

namespace norvane::protocol::anthropic {

namespace {

json::ReadResult<MessageStreamEvent> read_event(std::string_view data) {
  json::Reader r(data);
  MessageStreamEvent direct;
  // When the direct read does not take the text, the same reader goes on to read a generic value.
  if (json::Codec<MessageStreamEvent>::read_text_direct(r, direct)) {
    // Even a direct read fails if any text is left after the value.
    if (auto s = r.finish(); !s) return fail(std::move(s).error());
    return direct;
  }
  auto v = r.read_value();
  if (!v) return fail(std::move(v).error());
  // The record's own failure wins over text after it, so the dispatch comes before the end is checked.
  auto event = take_tagged<MessageStreamEvent>(std::move(*v));
  // The event is returned unchanged, so the record's own error reaches the caller without the
  // position that trailing text would have added.
  if (!event) return event;
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return event;
}

}  // namespace

Result<MessageStreamEvent> MessageStreamEvent::parse(std::string_view data, std::string_view provider,
                                                     bool& finished) {
  auto event = read_event(data);
  // Every read failure, whatever its cause, becomes the provider's Decode error carrying the
  // failure's display text.
  if (!event) return fail(Error(Error::Decode{provider, event.error().display()}));
  // Only these two kinds end the stream. An unknown event kept as json::Value never sets
  // `finished`, and a parse that fails leaves it as it was.
  if (std::holds_alternative<MessageStopEvent>(event->value) || std::holds_alternative<ErrorEvent>(event->value))
    finished = true;
  return std::move(*event);
}

std::string MessageStreamEvent::write_json(const MessageStreamEvent& event) { return json::write(event); }

}  // namespace norvane::protocol::anthropic
