/*
 * Checks ClientConfig::parse, which reads the client configuration from JSON. The input may be an
 * object with named fields or a positional array in the order specs_path, timeout_secs,
 * stream_read_timeout_secs, providers, and each provider may likewise be an object or an [api_key,
 * base_url] array. Every refusal is an InvalidInput error whose message gives the reader's reason
 * plus the line and column where it stopped. Three parameterised suites list those messages; plain
 * tests then cover accepted input, null handling and the clamping in ClientConfig::timeout.
 */
#include "roster/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "support/case_names.hpp"
#include "base/limits.hpp"

namespace norvane {
namespace {

// One refusal: the input text and the exact message it must produce.
struct RefusalCase {
  std::string text;
  std::string message;  // the InvalidInput message, position included
};

// gtest uses this to show a failing parameter, printing the input text in quotes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << '\'' << c.text << '\''; }

class ClientConfigRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// Each suite instantiated below runs this one check over its cases.
TEST_P(ClientConfigRefusalTest, FailsWithReaderMessageAndPosition) {
  const RefusalCase& c = GetParam();
  auto config = ClientConfig::parse(c.text);
  ASSERT_FALSE(config.ok());
  EXPECT_EQ(config.error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(config.error().get_if<Error::InvalidInput>()->message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ClientConfigRefusalTest,
    ::testing::Values(
        RefusalCase{"", "EOF while parsing a value at line 1 column 0"},
        RefusalCase{" \n ", "EOF while parsing a value at line 2 column 1"},
        RefusalCase{"null", "invalid type: null, expected struct ClientConfig at line 1 column 4"},
        RefusalCase{"\"x\"", "invalid type: string \"x\", expected struct ClientConfig at line 1 column 3"},
        RefusalCase{R"({"timeout_secs": null, "timeout_secs": 5})",
                    "duplicate field `timeout_secs` at line 1 column 37"},
        RefusalCase{R"({"timeout_secs": 18446744073709551616})",
                    "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 37"},
        RefusalCase{R"({"timeout_secs": -1})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
        RefusalCase{R"({"timeout_secs": 1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
        RefusalCase{R"({"stream_read_timeout_secs": 1e3})",
                    "invalid type: floating point `1000.0`, expected u64 at line 1 column 32"},
        RefusalCase{R"({"timeout_secs": "30"})", "invalid type: string \"30\", expected u64 at line 1 column 21"},
        RefusalCase{R"({"timeout_sec": 5})",
                    "unknown field `timeout_sec`, expected one of `specs_path`, `timeout_secs`, "
                    "`stream_read_timeout_secs`, `providers` at line 1 column 14"},
        RefusalCase{R"({"Specs_path": "x"})",
                    "unknown field `Specs_path`, expected one of `specs_path`, `timeout_secs`, "
                    "`stream_read_timeout_secs`, `providers` at line 1 column 13"},
        RefusalCase{R"({"specs_path": 5})", "invalid type: integer `5`, expected path string at line 1 column 16"},
        RefusalCase{R"({"providers": {"a": {"api_key": "k", "key": 1}}})",
                    "unknown field `key`, expected `api_key` or `base_url` at line 1 column 42"},
        RefusalCase{R"({"providers": {"a": {"api_key": true}}})",
                    "invalid type: boolean `true`, expected a string at line 1 column 36"},
        RefusalCase{R"({"providers": {"a": null}})",
                    "invalid type: null, expected struct ProviderConfig at line 1 column 24"},
        RefusalCase{R"({"providers": []})", "invalid type: sequence, expected a map at line 1 column 15"},
        RefusalCase{"{}\n x", "trailing characters at line 2 column 2"},
        RefusalCase{"[null, 5, null]",
                    "invalid length 3, expected struct ClientConfig with 4 elements at line 1 column 15"},
        RefusalCase{R"({"providers": {"a": ["k"]}})",
                    "invalid length 1, expected struct ProviderConfig with 2 elements at line 1 column 25"},
        RefusalCase{"[null,null,null,null,5]", "trailing characters at line 1 column 22"},
        RefusalCase{"[null,null,null,null,]", "trailing comma at line 1 column 22"},
        RefusalCase{R"({"timeout_secs": 5,})", "trailing comma at line 1 column 20"},
        RefusalCase{R"({"specs_path": "a)", "EOF while parsing a string at line 1 column 17"}),
    test::numbered([](const RefusalCase& c) { return c.message.substr(0, c.message.find(" at line")); }));

// In the next suite the column is that of the key's closing quote, 8 in {"bogus"}. An escaped key
// is named in its unescaped form but placed at the end of its escaped text, column 13. The last
// four cases are syntax errors reported before any key check. In the withheld suite, string,
// integer and floating point values lose their text both in object form and in the positional
// forms.
const std::string kTopFields = "expected one of `specs_path`, `timeout_secs`, `stream_read_timeout_secs`, `providers`";

// A refused key is refused as soon as it is read, at its end: what follows it (no colon, a colon, nothing at
// all) changes nothing. The JSON reader's own errors still come first when the key is not there to be read.
INSTANTIATE_TEST_SUITE_P(
    KeysRefusedWhereTheyEnd, ClientConfigRefusalTest,
    ::testing::Values(
        RefusalCase{R"({"bogus"})", "unknown field `bogus`, " + kTopFields + " at line 1 column 8"},
        RefusalCase{R"({"bogus" : 1})", "unknown field `bogus`, " + kTopFields + " at line 1 column 8"},
        RefusalCase{R"({"bogus")", "unknown field `bogus`, " + kTopFields + " at line 1 column 8"},
        RefusalCase{R"({"bo\u0067us": 1})", "unknown field `bogus`, " + kTopFields + " at line 1 column 13"},
        RefusalCase{"{\n  \"timeout_secs\": 1,\n  \"bogus\"\n}",
                    "unknown field `bogus`, " + kTopFields + " at line 3 column 9"},
        RefusalCase{R"({"timeout_secs": 1, "timeout_secs"})", "duplicate field `timeout_secs` at line 1 column 34"},
        RefusalCase{R"({"providers": {"a": {"bogus"}}})",
                    "unknown field `bogus`, expected `api_key` or `base_url` at line 1 column 28"},
        RefusalCase{R"({"providers": {"a": {"bogus" : 1}}})",
                    "unknown field `bogus`, expected `api_key` or `base_url` at line 1 column 28"},
        RefusalCase{R"({"providers": {"a": {"api_key": null, "api_key" : "k"}}})",
                    "duplicate field `api_key` at line 1 column 47"},
        RefusalCase{R"({"timeout_secs": 1 "bogus": 2})", "expected `,` or `}` at line 1 column 20"},
        RefusalCase{R"({"timeout_secs": 1, 5})", "key must be a string at line 1 column 21"},
        RefusalCase{R"({"timeout_secs" 5})", "expected `:` at line 1 column 17"},
        RefusalCase{R"({"timeout_secs": 1, "bo\x": 1})", "invalid escape at line 1 column 25"}),
    test::numbered([](const RefusalCase& c) { return c.message.substr(0, c.message.find(" at line")); }));

// A string or number where a provider record or its key is expected may be the key itself: the message names
// its kind and withholds its text.
INSTANTIATE_TEST_SUITE_P(
    SecretsWithheld, ClientConfigRefusalTest,
    ::testing::Values(
        RefusalCase{R"({"providers": {"openai": "sk-live-abc123"}})",
                    "invalid type: string (value withheld), expected struct ProviderConfig at line 1 column 41"},
        RefusalCase{R"({"providers": {"openai": 12345}})",
                    "invalid type: integer (value withheld), expected struct ProviderConfig at line 1 column 30"},
        RefusalCase{R"({"providers": {"openai": {"api_key": 12345}}})",
                    "invalid type: integer (value withheld), expected a string at line 1 column 42"},
        RefusalCase{R"({"providers": {"openai": [1.5, null]}})",
                    "invalid type: floating point (value withheld), expected a string at line 1 column 29"},
        RefusalCase{R"([null, null, null, {"openai": "sk-live-abc123"}])",
                    "invalid type: string (value withheld), expected struct ProviderConfig at line 1 column 46"},
        RefusalCase{R"({"providers": {"openai": "sk-unterminated)", "EOF while parsing a string at line 1 column 41"}),
    test::numbered([](const RefusalCase& c) { return c.message.substr(0, c.message.find(" at line")); }));

TEST(ClientConfigParse, ObjectFormReadsEveryField) {
  auto c = ClientConfig::parse(R"({"specs_path": "/etc/r\u00e9.yaml", "timeout_secs": 0,
      "stream_read_timeout_secs": 18446744073709551615,
      "providers": {"b": {"api_key": "kb"}, "a": {"base_url": "http://localhost:1", "api_key": null}}})");
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_EQ(c->specs_path, "/etc/r\xC3\xA9.yaml");
  EXPECT_EQ(c->timeout_secs, 0u);
  EXPECT_EQ(c->stream_read_timeout_secs, 18446744073709551615u);
  ASSERT_TRUE(c->providers.has_value());
  ASSERT_EQ(c->providers->size(), 2u);
  auto it = c->providers->begin();  // ordered by name
  EXPECT_EQ(it->first, "a");
  EXPECT_EQ(it->second.base_url, "http://localhost:1");
  EXPECT_FALSE(it->second.api_key.has_value());
  ++it;
  EXPECT_EQ(it->first, "b");
  EXPECT_EQ(it->second.api_key, "kb");
}

// An empty object, an explicit null and an all-null positional array all leave every field absent.
TEST(ClientConfigParse, NullAndAbsentAreTheSame) {
  for (const char* text : {"{}", " {\"timeout_secs\": null} ", "[null, null, null, null]"}) {
    auto c = ClientConfig::parse(text);
    ASSERT_TRUE(c.ok()) << text << ": " << c.error().fmt();
    EXPECT_FALSE(c->specs_path || c->timeout_secs || c->stream_read_timeout_secs || c->providers) << text;
  }
}

// An empty string and an empty provider map are kept as present values, unlike null.
TEST(ClientConfigParse, EmptyValuesArePresent) {
  auto c = ClientConfig::parse(R"({"specs_path": "", "providers": {}})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->specs_path, "");
  ASSERT_TRUE(c->providers.has_value());
  EXPECT_TRUE(c->providers->empty());
}

// The positional form reads the same fields by place, with the provider entry as [api_key,
// base_url].
TEST(ClientConfigParse, PositionalFormMatchesObjectForm) {
  auto c = ClientConfig::parse(R"(["p.yaml", 5, null, {"a": ["k", "http://x"]}])");
  ASSERT_TRUE(c.ok()) << c.error().fmt();
  EXPECT_EQ(c->specs_path, "p.yaml");
  EXPECT_EQ(c->timeout_secs, 5u);
  EXPECT_FALSE(c->stream_read_timeout_secs.has_value());
  EXPECT_EQ(c->providers->at("a").api_key, "k");
  EXPECT_EQ(c->providers->at("a").base_url, "http://x");
}

// The one place the attempt timeout and the failover deadline's span come from.
TEST(ClientConfigTimeout, TheGivenSecondsOrTheDefaultUpToTheFarthestDeadline) {
  using std::chrono::milliseconds;
  // The farthest deadline in whole seconds; at or above this count, the timeout is capped.
  const auto far_secs = static_cast<std::uint64_t>(std::chrono::seconds(limits::kMaxDeadlineAhead).count());
  struct Case {
    std::optional<std::uint64_t> secs;
    milliseconds timeout;
  };
  // Absent gives the default and 0 stays 0 ms. Every count from far_secs up, UINT64_MAX included,
  // comes back as kMaxDeadlineAhead.
  const Case cases[] = {
      {std::nullopt, limits::kDefaultTimeout},
      {0, milliseconds(0)},
      {90, std::chrono::seconds(90)},
      {far_secs, limits::kMaxDeadlineAhead},
      {far_secs + 1, limits::kMaxDeadlineAhead},
      {UINT64_MAX, limits::kMaxDeadlineAhead},
  };
  for (const Case& c : cases) {
    ClientConfig config;
    config.timeout_secs = c.secs;
    EXPECT_EQ(config.timeout(), c.timeout) << (c.secs ? std::to_string(*c.secs) : "absent");
  }
}

// Unlike a repeated field, a repeated provider name is accepted. The later record replaces the
// earlier one whole, so the first api_key is lost rather than merged.
TEST(ClientConfigParse, ProviderNamedTwiceKeepsTheLast) {
  auto c = ClientConfig::parse(R"({"providers": {"a": {"api_key": "first"}, "a": {"base_url": "http://x"}}})");
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->providers->size(), 1u);
  EXPECT_FALSE(c->providers->at("a").api_key.has_value());
  EXPECT_EQ(c->providers->at("a").base_url, "http://x");
}

}  // namespace
}  // namespace norvane
