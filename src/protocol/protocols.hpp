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

}  // namespace norvane::protocol
