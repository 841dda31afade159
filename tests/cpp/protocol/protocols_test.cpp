// What the rest of the library assumes of the protocol table, so that a protocol added to it that breaks an
// assumption fails here rather than as a roster that reads a surface as the wrong protocol's.
#include "protocol/protocols.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace norvane::protocol {
namespace {

TEST(ProtocolTable, NamesAndNamespacesAreDistinct) {
  std::set<std::string_view> names, namespaces, surfaces;
  for (const ProtocolDescriptor* d : kProtocols) {
    EXPECT_FALSE(d->name.empty());
    EXPECT_TRUE(names.insert(d->name).second) << d->name << " names two protocols";
    EXPECT_FALSE(d->extension_namespace.empty()) << d->name;
    EXPECT_TRUE(namespaces.insert(d->extension_namespace).second) << d->extension_namespace << " is two protocols'";
    EXPECT_TRUE(is_protocol_namespace(d->extension_namespace)) << d->name;
    // A roster names a surface alone, so no two protocols may share one.
    for (const ApiDescriptor& api : d->apis)
      EXPECT_TRUE(surfaces.insert(api.name).second) << api.name << " is listed twice";
  }
  EXPECT_EQ(surfaces.size(), kApiCount);
  for (std::string_view provider : {"", "openrouter", "acme"}) EXPECT_FALSE(is_protocol_namespace(provider)) << provider;
}

TEST(ProtocolTable, EveryProtocolServesBothRoadsAndPostsUnderItsBase) {
  for (const ProtocolDescriptor* d : kProtocols) {
    bool whole = false, stream = false;
    for (const ApiDescriptor& api : d->apis) {
      whole |= api.road == Road::WholeReply;
      stream |= api.road == Road::Stream;
    }
    EXPECT_TRUE(whole) << d->name << " has no surface for a whole reply";
    EXPECT_TRUE(stream) << d->name << " has no surface for a stream";
    EXPECT_TRUE(d->path.starts_with("/")) << d->name << ": the path is appended to a base URL without its slash";
    EXPECT_FALSE(d->stream_items.empty()) << d->name;
  }
}

}  // namespace
}  // namespace norvane::protocol
