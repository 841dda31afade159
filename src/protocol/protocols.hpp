#pragma once
// The protocol table: every protocol this library speaks, by its descriptor, in the order of their ids. A new
// protocol is its two folders (`protocol/<p>/`, `gateway/<p>/`) and one line here; what the rest of the
// library knows of protocols (names, roster surfaces, the surfaces each road accepts, refusal texts, extension
// namespaces, key headers, the adapters) is derived from this table.
#include <array>
#include <cstddef>
#include <string_view>

#include "protocol/anthropic/descriptor.hpp"
#include "protocol/descriptor.hpp"
#include "protocol/openai_compat/descriptor.hpp"

namespace norvane::protocol {

template <class... P>
struct ProtocolList {
  static constexpr std::size_t size = sizeof...(P);
  static constexpr std::array<const ProtocolDescriptor*, size> descriptors{&P::data...};
};

using Protocols = ProtocolList<
    openai_compat::Descriptor,
    anthropic::Descriptor>;

inline constexpr std::size_t kProtocolCount = Protocols::size;
inline constexpr const auto& kProtocols = Protocols::descriptors;

static_assert([] {
  for (std::size_t i = 0; i < kProtocolCount; ++i)
    if (static_cast<std::size_t>(kProtocols[i]->id) != i) return false;
  return true;
}(), "a protocol's id is its position in the table");

constexpr const ProtocolDescriptor& descriptor(Protocol p) { return *kProtocols[static_cast<std::size_t>(p)]; }

// Whether `name` is the extension namespace of some protocol (and so never a provider's own).
constexpr bool is_protocol_namespace(std::string_view name) {
  for (const auto* d : kProtocols)
    if (d->extension_namespace == name) return true;
  return false;
}

// ---- surfaces -----------------------------------------------------------------------------------------------

// A roster surface: its position among every protocol's surfaces, the protocols in table order.
enum class Api : std::uint8_t {};

struct ApiEntry {
  ApiDescriptor api;
  Protocol protocol;
};

inline constexpr std::size_t kApiCount = [] {
  std::size_t n = 0;
  for (const auto* d : kProtocols) n += d->apis.size();
  return n;
}();

inline constexpr std::array<ApiEntry, kApiCount> kApiTable = [] {
  std::array<ApiEntry, kApiCount> out{};
  std::size_t i = 0;
  for (const auto* d : kProtocols)
    for (const auto& api : d->apis) out[i++] = ApiEntry{api, d->id};
  return out;
}();

constexpr const ApiEntry& api_entry(Api api) { return kApiTable[static_cast<std::size_t>(api)]; }

// What the rest of the library assumes of the table, checked as it compiles: a protocol added to it that breaks
// an assumption fails the build, rather than leaving a roster to read a surface as another protocol's.
namespace table_checks {

// Every protocol has one of its own, such as a name or an extension namespace.
consteval bool each_has_its_own(std::string_view ProtocolDescriptor::*field) {
  for (std::size_t i = 0; i < kProtocolCount; ++i) {
    if ((kProtocols[i]->*field).empty()) return false;
    for (std::size_t j = 0; j < i; ++j)
      if (kProtocols[i]->*field == kProtocols[j]->*field) return false;
  }
  return true;
}

// A roster names a surface alone.
consteval bool surface_names_are_distinct() {
  for (std::size_t i = 0; i < kApiCount; ++i)
    for (std::size_t j = 0; j < i; ++j)
      if (kApiTable[i].api.name == kApiTable[j].api.name) return false;
  return true;
}

consteval bool each_serves_both_roads() {
  for (const auto* d : kProtocols) {
    bool whole = false, stream = false;
    for (const ApiDescriptor& api : d->apis) {
      whole |= api.road == Road::WholeReply;
      stream |= api.road == Road::Stream;
    }
    if (!whole || !stream) return false;
  }
  return true;
}

// The path is appended to a base URL without its slash, and the word for the stream's items goes into refusals.
consteval bool each_posts_under_its_base_and_names_its_stream_items() {
  for (const auto* d : kProtocols)
    if (!d->path.starts_with('/') || d->stream_items.empty()) return false;
  return true;
}

}  // namespace table_checks

static_assert(table_checks::each_has_its_own(&ProtocolDescriptor::name), "every protocol has a name of its own");
static_assert(table_checks::each_has_its_own(&ProtocolDescriptor::extension_namespace),
              "every protocol has an extension namespace of its own");
static_assert(table_checks::surface_names_are_distinct(), "no two surfaces share a name");
static_assert(table_checks::each_serves_both_roads(),
              "every protocol has a surface for a whole reply and one for a stream");
static_assert(table_checks::each_posts_under_its_base_and_names_its_stream_items(),
              "every protocol's path starts with '/' and it names what its stream yields");

}  // namespace norvane::protocol
