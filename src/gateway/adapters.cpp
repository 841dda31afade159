#include "gateway/adapter.hpp"

#include <array>
#include <utility>

namespace norvane::gateway {

namespace {

// Each descriptor's adapter, by protocol id; each is defined in its protocol's own folder.
template <class... P>
constexpr auto adapters_of(protocol::ProtocolList<P...>) {
  return std::array<const ProtocolAdapter& (*)(), sizeof...(P)>{&P::adapter...};
}

constexpr auto kAdapters = adapters_of(protocol::Protocols{});

}  // namespace

const ProtocolAdapter& adapter_for(Protocol protocol) { return kAdapters[static_cast<std::size_t>(protocol)](); }

asio::awaitable<Result<runtime::HttpResponse>> send(Protocol protocol, const UpstreamTarget& target, std::string body) {
  const auto& d = protocol::descriptor(protocol);
  return send_rendered(target, d.path, d.headers, std::move(body));
}

}  // namespace norvane::gateway
