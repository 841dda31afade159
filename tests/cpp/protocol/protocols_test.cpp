// What is assumed of the protocol table itself is checked where it is declared, as it compiles; here, what is
// made of it.
#include "protocol/protocols.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

namespace norvane::protocol {
namespace {

TEST(ProtocolTable, OnlyAProtocolsOwnNamespaceIsOne) {
  const std::pair<std::string_view, bool> cases[] = {
      {"openai_compat", true}, {"anthropic", true}, {"", false}, {"openrouter", false}, {"acme", false}};
  for (const auto& [name, expected] : cases) EXPECT_EQ(is_protocol_namespace(name), expected) << name;
}

}  // namespace
}  // namespace norvane::protocol
