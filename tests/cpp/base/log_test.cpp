#include "base/log.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/secrets.hpp"
#include "support/capturing_sink.hpp"

namespace norvane::log {
namespace {

using testing::CapturingSink;

// A field value that counts how often it is turned into text, to see whether an event was built at all.
struct CountingValue {
  int* conversions;
  explicit operator std::string() const {
    ++*conversions;
    return "42";
  }
};

TEST(LogTest, CapturingSinkReceivesEventWithFields) {
  CapturingSink sink;
  ASSERT_TRUE(enabled());
  info("norvane::client", "model roster loaded", std::pair{"providers", std::string("3")},
       std::pair{"path", "/tmp/roster.yaml"});
  warn("norvane::registry", "no providers declared");

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, Level::Info);
  EXPECT_EQ(events[0].target, "norvane::client");
  EXPECT_EQ(events[0].message, "model roster loaded");
  ASSERT_EQ(events[0].fields.size(), 2u);
  EXPECT_EQ(events[0].fields[0].name, "providers");
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(*events[0].field("path"), "/tmp/roster.yaml");
  EXPECT_EQ(events[0].field("missing"), nullptr);
  EXPECT_EQ(events[1].level, Level::Warn);
  EXPECT_TRUE(events[1].fields.empty());
}

TEST(LogTest, WithoutSinkNothingIsBuilt) {
  ASSERT_FALSE(enabled());
  int conversions = 0;
  info("norvane::client", "unheard", std::pair{"value", CountingValue{&conversions}});
  EXPECT_EQ(conversions, 0);

  {
    CapturingSink sink;
    info("norvane::client", "heard", std::pair{"value", CountingValue{&conversions}});
    EXPECT_EQ(conversions, 1);
    ASSERT_EQ(sink.events().size(), 1u);
    EXPECT_EQ(*sink.events()[0].field("value"), "42");
  }
  // The capturing sink removed itself on destruction.
  EXPECT_FALSE(enabled());
}

TEST(LogTest, NestedCapturingSinkRestoresTheOuterOne) {
  CapturingSink outer;
  {
    CapturingSink inner;
    info("t", "inner");
    EXPECT_EQ(inner.events().size(), 1u);
  }
  info("t", "outer");
  ASSERT_EQ(outer.events().size(), 1u);
  EXPECT_EQ(outer.events()[0].message, "outer");
}

// Whatever an event quotes, the sink sees no secret the process holds, in the message or in any field; the rest,
// URLs with user-info and values that merely hold an `@` among it, reach it as emitted.
TEST(LogTest, EventsReachTheSinkWithoutHeldSecrets) {
  const secrets::Hold held[] = {secrets::hold("sk-live-Q7x9"), secrets::hold_userinfo("u:Pw7q")};
  CapturingSink sink;
  warn("norvane::failover", "candidate http://u:Pw7q@127.0.0.1:1/v1 failed",
       std::pair{"error", "network error talking to fake: key sk-live-Q7x9 refused"},
       std::pair{"header", "Basic dTpQdzdx"}, std::pair{"candidate", "fake/alice:x@example.com"});

  const auto events = sink.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "candidate http://u:[REDACTED]@127.0.0.1:1/v1 failed");
  EXPECT_EQ(*events[0].field("error"), "network error talking to fake: key [REDACTED] refused");
  EXPECT_EQ(*events[0].field("header"), "Basic [REDACTED]");
  EXPECT_EQ(*events[0].field("candidate"), "fake/alice:x@example.com");
}

}  // namespace
}  // namespace norvane::log
