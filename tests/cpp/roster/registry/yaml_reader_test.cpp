#include "roster/registry/yaml_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/limits.hpp"

namespace norvane::registry {
namespace {

// The error text of loading `text`, or "" when it loads.
std::string load_error(const std::string& text) {
  auto doc = YamlDocument::load(text);
  return doc ? std::string() : doc.error().to_string();
}

struct LoadCase {
  std::string name;
  std::string text;
  std::string error;
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class YamlLoadTest : public ::testing::TestWithParam<LoadCase> {};

// The plain reading of a whole document: what it refuses, with the path of the mapping and its position.
TEST_P(YamlLoadTest, RefusesWithPathAndPosition) { EXPECT_EQ(load_error(GetParam().text), GetParam().error); }

INSTANTIATE_TEST_SUITE_P(
    Documents, YamlLoadTest,
    ::testing::Values(
        LoadCase{"NoDocument", "", "EOF while parsing a value"},
        LoadCase{"OnlyComments", "# nothing\n# here\n", "EOF while parsing a value"},
        LoadCase{"TwoDocuments", "a: 1\n---\nb: 2\n",
                 "deserializing from YAML containing more than one document is not supported"},
        LoadCase{"RepeatedStringKey", "top:\n  x: 1\n  y: 2\n  x: 3\n",
                 "top: duplicate entry with key \"x\" at line 2 column 3"},
        LoadCase{"RepeatedKeyQuotedDifferently", "a: 1\n'a': 2\n", "duplicate entry with key \"a\""},
        LoadCase{"SameIntegerInTwoBases", "m:\n  1: a\n  0x1: b\n", "m: duplicate entry with key 1 at line 2 column 3"},
        LoadCase{"TwoNullSpellings", "m:\n  ~: a\n  null: b\n", "m: duplicate entry with null key at line 2 column 3"},
        LoadCase{"TwoTrueSpellings", "m:\n  true: a\n  True: b\n",
                 "m: duplicate entry with key `true` at line 2 column 3"},
        LoadCase{"RepeatedComplexKey", "m:\n  ? [a]\n  : 1\n  ? [a]\n  : 2\n",
                 "m: duplicate entry in YAML map at line 2 column 3"},
        LoadCase{"RepeatedThroughAlias", "defs: &k name\nm:\n  name: 1\n  *k : 2\n",
                 "m: duplicate entry with key \"name\" at line 3 column 3"},
        LoadCase{"RepeatInsideSequence", "list:\n  - {a: 1, a: 2}\n",
                 "list[0]: duplicate entry with key \"a\" at line 2 column 5"},
        LoadCase{"EscapedKeyText", "m: {\"q\\\"\\n\": 1, \"q\\\"\\n\": 2}\n",
                 "m: duplicate entry with key \"q\\\"\\n\" at line 1 column 4"},
        LoadCase{"UnknownAnchor", "a: *nope\n", "unknown anchor `nope` at line 1 column 4"},
        LoadCase{"SyntaxError", "a: [1, 2\nb: 3\n",
                 "while parsing a flow sequence at line 1 column 4, did not find expected ',' or ']' at line 2 "
                 "column 2"}),
    [](const auto& info) { return info.param.name; });

TEST(YamlLoad, DistinctValuesWithEqualTextAreNotRepeats) {
  // `1` is a number and "1" a string; 1 and 1.0 differ as well.
  EXPECT_EQ(load_error("m:\n  1: a\n  \"1\": b\n  1.0: c\n"), "");
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(YamlLoad, NestingBudgetIsTheDepthLimit) {
  constexpr std::size_t kDepth = limits::kMaxYamlDepth;
  EXPECT_EQ(load_error(nested(kDepth)), "");
  std::string path;
  for (std::size_t i = 0; i < kDepth; ++i) path += "[0]";
  EXPECT_EQ(load_error(nested(kDepth + 1)),
            path + ": recursion limit exceeded at line 1 column " + std::to_string(kDepth + 1));
}

TEST(YamlLoad, DeepNestingIsRefusedNotOverflowed) {
  std::string flow = nested(10000);
  EXPECT_NE(load_error(flow).find("recursion limit exceeded"), std::string::npos);
  std::string block;
  for (int i = 0; i < 10000; ++i) block += std::string(static_cast<std::size_t>(i), ' ') + "- \n";
  EXPECT_NE(load_error(block).find("recursion limit exceeded"), std::string::npos);
}

TEST(YamlLoad, AliasThatContainsItselfIsRefused) {
  EXPECT_NE(load_error("a: &a [*a]\n").find("recursion limit exceeded"), std::string::npos);
}

TEST(YamlLoad, AliasBombIsRefused) {
  // Nine levels of ten aliases each would expand to a billion scalars.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    std::string prev = "*a" + std::to_string(i - 1);
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) text += (k ? ", " : "") + prev;
    text += "]\n";
  }
  EXPECT_NE(load_error(text).find("repetition limit exceeded"), std::string::npos);
}

TEST(YamlLoad, RepeatedAliasOfLargeAnchorIsRefused) {
  // Few jumps, but each replays a large anchor: the replayed volume is what is bounded.
  std::string text = "big: &b [";
  for (int i = 0; i < 20000; ++i) text += "x,";
  text += "x]\nuses: [";
  for (int i = 0; i < 20000; ++i) text += "*b,";
  text += "*b]\n";
  EXPECT_NE(load_error(text).find("repetition limit exceeded"), std::string::npos);
}

// `count` copies of `item`, comma-separated.
std::string repeated(std::string_view item, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(item);
  return out;
}

std::size_t events_of(const std::string& text) {
  auto doc = YamlDocument::load(text);
  EXPECT_TRUE(doc.ok()) << doc.error().to_string();
  return doc ? doc->event_count() : 0;
}

// Both alias budgets grow with the document: `uses` aliases of one anchor load at the most each budget allows,
// and fail with one more. Each alias adds one event of its own.
TEST(YamlLoad, AliasBudgetsAreSetByTheDocumentsSize) {
  using limits::kYamlAliasJumpsPerEvent, limits::kYamlReplayedPerEvent, limits::kYamlReplayedFloor;
  const std::string refused = "repetition limit exceeded";
  {
    // Replayed events: each use of a sequence of 1000 scalars replays its 1002 events in one jump.
    constexpr std::size_t kItems = 1000;
    auto text = [&](std::size_t uses) {
      return "big: &b [" + repeated("x", kItems) + "]\nuses: [" + repeated("*b", uses) + "]\n";
    };
    const std::size_t base = events_of(text(0));
    // uses * (kItems + 2) <= (base + uses) * per event + floor
    const std::size_t most =
        (base * kYamlReplayedPerEvent + kYamlReplayedFloor) / (kItems + 2 - kYamlReplayedPerEvent);
    ASSERT_LE(most + 1, (base + most + 1) * kYamlAliasJumpsPerEvent) << "the jumps stay within their budget";
    EXPECT_EQ(load_error(text(most)), "");
    EXPECT_NE(load_error(text(most + 1)).find(refused), std::string::npos) << most + 1 << " uses";
  }
  {
    // Jumps: each use of a sequence of 200 aliases jumps 201 times but replays only about twice that.
    constexpr std::size_t kInner = 200;
    auto text = [&](std::size_t uses) {
      return "s: &s x\na: &a [" + repeated("*s", kInner) + "]\nuses: [" + repeated("*a", uses) + "]\n";
    };
    const std::size_t base = events_of(text(0));
    // kInner + uses * (kInner + 1) <= (base + uses) * per event
    const std::size_t most = (base * kYamlAliasJumpsPerEvent - kInner) / (kInner + 1 - kYamlAliasJumpsPerEvent);
    const std::size_t replayed = kInner + (most + 1) * (kInner + 2 + kInner);
    ASSERT_LE(replayed, (base + most + 1) * kYamlReplayedPerEvent + kYamlReplayedFloor)
        << "the replayed events stay within their budget";
    EXPECT_EQ(load_error(text(most)), "");
    EXPECT_NE(load_error(text(most + 1)).find(refused), std::string::npos) << most + 1 << " uses";
  }
}

TEST(YamlLoad, ModestAliasUseIsAccepted) {
  std::string text = "apis: &c [{api: a}, {api: b}]\nmodels:\n";
  for (int i = 0; i < 500; ++i) text += "  m" + std::to_string(i) + ": {supported_apis: *c}\n";
  EXPECT_EQ(load_error(text), "");
}

// The found-value text of type errors: the core schema's reading of each scalar.
TEST(YamlScalars, DescribedByTheCoreSchema) {
  struct Case {
    const char* yaml;
    const char* found;
  };
  const Case cases[] = {
      {"v: ~", "unit value"},
      {"v: Null", "unit value"},
      {"v:", "unit value"},
      {"v: TRUE", "boolean `true`"},
      {"v: false", "boolean `false`"},
      {"v: yes", "string \"yes\""},
      {"v: 0x1F", "integer `31`"},
      {"v: 0o17", "integer `15`"},
      {"v: +12", "integer `12`"},
      {"v: -12", "integer `-12`"},
      {"v: 0128", "string \"0128\""},
      {"v: 1.5", "floating point `1.5`"},
      {"v: 1e3", "floating point `1000.0`"},
      {"v: -.5", "floating point `-0.5`"},
      {"v: 99999999999999999999", "floating point `100000000000000000000.0`"},
      {"v: .inf", "floating point `inf`"},
      {"v: -.Inf", "floating point `-inf`"},
      {"v: .nan", "floating point `NaN`"},
      {"v: '12'", "string \"12\""},
      {"v: !!str 12", "string \"12\""},
      {"v: \"a\\tb\"", "string \"a\\tb\""},
      {"v: !thing x", "enum"},
      {"v: [1]", "sequence"},
      {"v: {a: 1}", "map"},
  };
  for (const Case& c : cases) {
    auto doc = YamlDocument::load(c.yaml);
    ASSERT_TRUE(doc.ok()) << c.yaml;
    YamlReader reader(*doc);
    YamlNode value = reader.root().first_child().next_sibling();
    EXPECT_EQ(describe_yaml_node(value), c.found) << c.yaml;
  }
}

}  // namespace
}  // namespace norvane::registry
