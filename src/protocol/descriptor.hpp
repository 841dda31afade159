#pragma once
// What the rest of the library needs to know of one wire protocol, as data: its name, the surfaces a roster
// model may list for it, what its stream carries, where its kept wire fields are filed, how a key is sent to
// it, where its requests go, and what may be made of what came from it. Each protocol's folder defines one
// (`descriptor.hpp`) and `protocols.hpp` lists them; the code that a protocol's own folders implement (reading,
// rendering, classifying errors, the adapter) is reached through the gateway's adapter of the same position.
#include <cstdint>
#include <span>
#include <string_view>

namespace norvane::protocol {

// A protocol's identity: its position in the protocol table (protocols.hpp).
enum class Protocol : std::uint8_t {};

// Which kind of call a surface serves: a whole reply, a stream, or none that this library makes.
enum class Road : std::uint8_t { WholeReply, Stream, None };

// One surface a roster model may list.
struct ApiDescriptor {
  std::string_view name;     // in roster files, such as "anthropic_messages"
  std::string_view variant;  // the variant's own name, such as "AnthropicMessages"
  Road road;
};

// Where a key goes: the header's name and what precedes the key in its value.
struct KeyHeader {
  std::string_view name;
  std::string_view prefix;
};

struct HeaderField {
  std::string_view name;
  std::string_view value;
};

// What converters may make of values that came from the protocol, read where they decide, so that none asks
// which protocol a value came from.
struct Capabilities {
  // A foreign stream fragment its readers make may be a tool-call piece in chat-completions form (one with no
  // neutral form), which a chat-completions renderer takes back as a piece.
  bool foreign_tool_call_pieces = false;
  // A request first written in its form can carry the provider's signed reasoning back with a tool call, which
  // the neutral request has no block for.
  bool signed_reasoning_in_requests = false;
};

struct ProtocolDescriptor {
  Protocol id;
  std::string_view name;
  // The word for what its stream yields, as in "stream: true asks for events".
  std::string_view stream_items;
  // The namespace under which its readers keep the wire fields the neutral model does not name.
  std::string_view extension_namespace;
  // Listed in the order roster texts list them; a road's first surface here is the one a road accepts.
  std::span<const ApiDescriptor> apis;
  // How a key is sent to the provider that bears the protocol's own name; others take "Bearer" in
  // Authorization.
  KeyHeader key_header;
  // What a request is posted to, after the base URL, and the headers it always carries beside the content type.
  std::string_view path;
  std::span<const HeaderField> headers;
  Capabilities capabilities;
};

}  // namespace norvane::protocol
