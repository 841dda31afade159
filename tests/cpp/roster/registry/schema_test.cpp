/*
 * Tests read_registry_file, which walks a loaded YAML document through a YamlReader and returns
 * either a RegistryFile or an error giving a dotted path, a message and a line and column. The
 * read helper chains the YAML load and the schema read and flattens either failure to a string.
 * Parameterized refusals pin each message exactly. Two further tests show what the reader accepts:
 * numbers read as text, null and empty values as absent fields, quoted empties as present, and
 * empty `providers:` as an empty map.
 */
#include "roster/registry/schema.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::registry {
namespace {

// Two stages can fail, parsing the text and then mapping it onto the schema. Both errors become
// strings so a case compares one message either way.
Expected<RegistryFile, std::string> read(const std::string& text) {
  auto doc = YamlDocument::load(text);
  if (!doc) return fail(doc.error().to_string());
  YamlReader reader(*doc);
  auto file = read_registry_file(reader);
  if (!file) return fail(file.error().to_string());
  // Moves the RegistryFile out of the Expected rather than copying it.
  return std::move(*file);
}

// A roster with one provider `p` and one model `p/m` whose entry ends with `model_tail` (lines indented by 8).
std::string with_model(const std::string& model_tail) {
  return "providers:\n"
         "  p:\n"
         "    base_url: http://localhost:1\n"
         "    models:\n"
         "      p/m:\n"
         "        supported_apis: [{api: openai_compat_chat_completions}]\n" +
         model_tail;
}

// A roster with one provider `p` whose entry ends with `provider_tail` (lines indented by 4).
std::string with_provider(const std::string& provider_tail) {
  return "providers:\n"
         "  p:\n"
         "    base_url: http://localhost:1\n" +
         provider_tail;
}

// A refusal case: a name for the test and the printout, the whole YAML text, and the exact
// expected message.
struct RefusalCase {
  std::string name;
  std::string text;
  std::string error;
};

// Shows a failing case by name rather than as raw struct bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RosterSchemaRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

// The read must fail and the full message must match: path, reason, and 1-based line and column.
TEST_P(RosterSchemaRefusalTest, ExactMessagePathAndPosition) {
  auto file = read(GetParam().text);
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), GetParam().error);
}

// The five accepted surface names, in the order the reader lists them when a variant is unknown.
const std::string kApis =
    "one of `openai_compat_chat_completions`, `openai_compat_chat_completions_stream`, "
    "`openai_compat_responses`, `anthropic_messages`, `anthropic_messages_stream`";
// Path suffix shared by the count cases, which all fail on max_output_tokens.
const std::string kCaps = "capabilities.max_output_tokens: ";

// Paths use dots for map keys and `[i]` for sequence items. Columns point at the offending node: `
// base_url: ` is 14 characters, so its value is at column 15. 4294967296 is 2^32, one past the u32
// maximum, and gives an invalid value, while `-1` gives an invalid type. 20 nines exceed 64 bits
// and read as floating point. `0128` reads as a string. An alias expanding to a second `base_url`,
// or keys `1` and "1", count as duplicate keys.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RosterSchemaRefusalTest,
    ::testing::Values(
        RefusalCase{"EmptyDocument", "---\n", "missing field `providers` at line 2 column 1"},
        RefusalCase{"ScalarRoot", "providers", "invalid type: string \"providers\", expected struct RegistryFile"},
        RefusalCase{"SequenceRoot", "- a\n", "invalid type: sequence, expected struct RegistryFile"},
        RefusalCase{"UnknownRootKey", "providers: {}\nprovider: {}\n",
                    "unknown field `provider`, expected `providers` at line 2 column 1"},
        RefusalCase{"NullProviders", "providers: ~\n",
                    "providers: invalid type: unit value, expected a map at line 1 column 12"},
        RefusalCase{"ProvidersAsList", "providers: [a]\n",
                    "providers: invalid type: sequence, expected a map at line 1 column 12"},
        RefusalCase{"ProviderKeyIsAMap", "providers:\n  {a: 1}: {base_url: x}\n",
                    "providers: invalid type: map, expected a string at line 2 column 3"},
        RefusalCase{"ProviderWithoutBaseUrl", "providers:\n  p:\n    env_api_key: K\n",
                    "providers.p: missing field `base_url` at line 3 column 5"},
        RefusalCase{"ProviderKeyWrongCase", with_provider("    Models: {}\n"),
                    "providers.p: unknown field `Models`, expected one of `base_url`, `env_api_key`, `auth`, "
                    "`models` at line 4 column 5"},
        RefusalCase{"BaseUrlAsList", "providers:\n  p:\n    base_url: [x]\n",
                    "providers.p.base_url: invalid type: sequence, expected a string at line 3 column 15"},
        RefusalCase{"BaseUrlWithSpaceInThePath", "providers:\n  p:\n    base_url: \"http://h/v 1\"\n",
                    "providers.p.base_url: base_url \"http://h/v 1\" holds a space; an address carries no spaces, "
                    "tabs or control bytes — remove it, or percent-encode one that belongs in the path (a space is "
                    "`%20`) at line 3 column 15"},
        RefusalCase{"BaseUrlWithLeadingSpace", "providers:\n  p:\n    base_url: \" http://h/v1\"\n",
                    "providers.p.base_url: base_url \" http://h/v1\" holds a space; an address carries no spaces, "
                    "tabs or control bytes — remove it, or percent-encode one that belongs in the path (a space is "
                    "`%20`) at line 3 column 15"},
        RefusalCase{"BaseUrlWithTab", "providers:\n  p:\n    base_url: \"http://h/v1\\t\"\n",
                    "providers.p.base_url: base_url \"http://h/v1\\t\" holds a tab; an address carries no spaces, "
                    "tabs or control bytes — remove it, or percent-encode one that belongs in the path (a space is "
                    "`%20`) at line 3 column 15"},
        RefusalCase{"BaseUrlWithControlByte", "providers:\n  p:\n    base_url: \"http://h\\x01/v1\"\n",
                    "providers.p.base_url: base_url \"http://h\\u0001/v1\" holds the control byte 0x01; an address "
                    "carries no spaces, tabs or control bytes — remove it, or percent-encode one that belongs in the "
                    "path (a space is `%20`) at line 3 column 15"},
        RefusalCase{"BaseUrlWithDelete", "providers:\n  p:\n    base_url: \"http://h/v1\\x7F\"\n",
                    "providers.p.base_url: base_url \"http://h/v1\x7F\" holds the control byte 0x7F; an address "
                    "carries no spaces, tabs or control bytes — remove it, or percent-encode one that belongs in the "
                    "path (a space is `%20`) at line 3 column 15"},
        RefusalCase{"AuthWrongCase", with_provider("    auth: None\n"),
                    "providers.p.auth: unknown variant `None`, expected `none` or `oauth` at line 4 column 11"},
        RefusalCase{"AuthAsMap", with_provider("    auth: {none: 1}\n"),
                    "providers.p.auth: invalid type: map, expected a YAML tag starting with '!' at line 4 column 11"},
        RefusalCase{"ModelsAsScalar", with_provider("    models: 5\n"),
                    "providers.p.models: invalid type: integer `5`, expected a map at line 4 column 13"},
        RefusalCase{"ModelWithoutSurfaces", with_provider("    models:\n      p/m:\n        model: x\n"),
                    "providers.p.models.p/m: missing field `supported_apis` at line 6 column 9"},
        RefusalCase{"MisspeltModelField", with_model("        deprecation: '2026-01-01'\n"),
                    "providers.p.models.p/m: unknown field `deprecation`, expected one of `supported_apis`, "
                    "`model`, `capabilities`, `deprecation_date` at line 7 column 9"},
        RefusalCase{"BareSurfaceName",
                    with_provider("    models:\n      p/m:\n        supported_apis:\n          - anthropic_messages\n"),
                    "providers.p.models.p/m.supported_apis[0]: invalid type: string \"anthropic_messages\", "
                    "expected struct SupportedApi at line 7 column 13"},
        RefusalCase{"SurfacesAsScalar", with_provider("    models:\n      p/m: {supported_apis: x}\n"),
                    "providers.p.models.p/m.supported_apis: invalid type: string \"x\", expected a sequence at "
                    "line 5 column 29"},
        RefusalCase{"UnknownKeyInSecondSurface",
                    with_provider("    models:\n      p/m:\n        supported_apis:\n          - {api: "
                                  "anthropic_messages}\n          - {Api: anthropic_messages}\n"),
                    "providers.p.models.p/m.supported_apis[1]: unknown field `Api`, expected `api` at line 8 "
                    "column 14"},
        RefusalCase{"SurfaceWrongCase",
                    with_provider("    models:\n      p/m: {supported_apis: [{api: Anthropic_messages}]}\n"),
                    "providers.p.models.p/m.supported_apis[0].api: unknown variant `Anthropic_messages`, expected " +
                        kApis + " at line 5 column 36"},
        RefusalCase{"NullSurfaceIsAName", with_provider("    models:\n      p/m: {supported_apis: [{api: ~}]}\n"),
                    "providers.p.models.p/m.supported_apis[0].api: unknown variant `~`, expected " + kApis +
                        " at line 5 column 36"},
        RefusalCase{"NullCapabilities", with_model("        capabilities: null\n"),
                    "providers.p.models.p/m.capabilities: invalid type: unit value, expected struct Capabilities "
                    "at line 7 column 23"},
        RefusalCase{"CountBeyondU32", with_model("        capabilities: {max_output_tokens: 4294967296}\n"),
                    "providers.p.models.p/m." + kCaps +
                        "invalid value: integer `4294967296`, expected u32 at line 7 column 43"},
        RefusalCase{"NegativeCount", with_model("        capabilities: {max_output_tokens: -1}\n"),
                    "providers.p.models.p/m." + kCaps + "invalid type: integer `-1`, expected u32 at line 7 column 43"},
        RefusalCase{"FractionalCount", with_model("        capabilities: {max_output_tokens: 1.5}\n"),
                    "providers.p.models.p/m." + kCaps +
                        "invalid type: floating point `1.5`, expected u32 at line 7 column 43"},
        RefusalCase{"LeadingZeroCount", with_model("        capabilities: {max_output_tokens: 0128}\n"),
                    "providers.p.models.p/m." + kCaps +
                        "invalid type: string \"0128\", expected u32 at line 7 column 43"},
        RefusalCase{"QuotedCount", with_model("        capabilities: {max_output_tokens: \"100\"}\n"),
                    "providers.p.models.p/m." + kCaps +
                        "invalid type: string \"100\", expected u32 at line 7 column 43"},
        RefusalCase{"CountTooLongFor64Bits",
                    with_model("        capabilities: {max_output_tokens: 99999999999999999999}\n"),
                    "providers.p.models.p/m." + kCaps +
                        "invalid type: floating point `100000000000000000000.0`, expected u32 at line 7 column 43"},
        RefusalCase{"MisspeltCapability", with_model("        capabilities: {max_tokens: 1}\n"),
                    "providers.p.models.p/m.capabilities: unknown field `max_tokens`, expected one of "
                    "`max_input_tokens`, `max_output_tokens`, `max_concurrent_requests` at line 7 column 24"},
        RefusalCase{"FieldTwiceThroughAlias",
                    "x: &u http://a\nproviders:\n  p: {base_url: *u, base_url: y}\n",
                    "providers.p: duplicate entry with key \"base_url\" at line 3 column 6"},
        RefusalCase{"EqualKeyTextsOfDifferentValues", "providers:\n  1: {base_url: a}\n  \"1\": {base_url: b}\n",
                    "providers: duplicate entry with key \"1\" at line 2 column 3"}),
    [](const auto& info) { return info.param.name; });

TEST(RosterSchema, OptionalValuesAndDefaults) {
  // Exercises the reader's leniency. Bare numbers in string fields read as their text, an empty
  // value or `~` or `null` reads as an absent optional, and a quoted empty string reads as present
  // and empty.
  auto file = read(
      "providers:\n"
      "  a:\n"
      "    base_url: 8080\n"
      "    env_api_key: 12\n"
      "    auth:\n"
      "    models:\n"
      "  b:\n"
      "    base_url: http://b\n"
      "    env_api_key: \"\"\n"
      "    auth: oauth\n"
      "    models: ~\n"
      "  c:\n"
      "    base_url: http://c\n"
      "    env_api_key: null\n"
      "    auth: !none\n"
      "    models:\n"
      "      c/m:\n"
      "        supported_apis:\n"
      "          - {api: anthropic_messages}\n"
      "          - {api: \"anthropic_messages\"}\n"
      "        capabilities:\n"
      "      c/n:\n"
      "        supported_apis:\n"
      "        model: ''\n"
      "        deprecation_date: '2026-11-30'\n"
      "        capabilities: {max_input_tokens: 0x400, max_output_tokens: 4294967295, max_concurrent_requests: ~}\n");
  ASSERT_TRUE(file.ok()) << file.error();
  const ProviderEntry& a = file->providers.at("a");
  // `8080` is a YAML integer taken as text. Whether it is a usable URL is decided by
  // check_base_url, which refuses it.
  EXPECT_EQ(a.base_url, "8080");
  EXPECT_EQ(a.env_api_key, "12");
  // An empty value after `auth:` or `models:` is null, which these optionals read as absent rather
  // than as an error.
  EXPECT_FALSE(a.auth.has_value());
  EXPECT_FALSE(a.models.has_value());

  const ProviderEntry& b = file->providers.at("b");
  EXPECT_EQ(b.env_api_key, "");  // quoted: present and empty
  EXPECT_EQ(b.auth, Auth::OAuth);
  EXPECT_FALSE(b.models.has_value());

  const ProviderEntry& c = file->providers.at("c");
  // `null` reads as absent, unlike b's quoted empty string, which stays present.
  EXPECT_FALSE(c.env_api_key.has_value());
  // `!none` is the tagged form of the variant. A map in this position is refused with a request
  // for a tag, as the AuthAsMap case shows.
  EXPECT_EQ(c.auth, Auth::None);
  ASSERT_TRUE(c.models.has_value());
  const ModelEntry& m = c.models->at("c/m");
  ASSERT_EQ(m.supported_apis.size(), 2u);  // repetitions are the rules' business, not the reader's
  // The quoted and plain scalars decode to the same Api.
  EXPECT_EQ(api_name(m.supported_apis[1].api), "anthropic_messages");
  // A bare `capabilities:` yields every count unset. The refusal cases show an explicit `null`
  // there is refused as a unit value.
  EXPECT_FALSE(m.capabilities.max_input_tokens || m.capabilities.max_output_tokens ||
               m.capabilities.max_concurrent_requests);
  const ModelEntry& n = c.models->at("c/n");
  // `supported_apis:` with no value reads as an empty list, which only check_roster_file refuses.
  EXPECT_TRUE(n.supported_apis.empty());
  // `model: ''` is kept as present and empty for the file rules to refuse.
  EXPECT_EQ(n.model, "");
  EXPECT_EQ(n.deprecation_date, "2026-11-30");
  // Hexadecimal is accepted: 0x400 is 4 × 256 = 1024.
  EXPECT_EQ(n.capabilities.max_input_tokens, 1024u);
  // 4294967295 is the u32 maximum, one below the value CountBeyondU32 refuses.
  EXPECT_EQ(n.capabilities.max_output_tokens, 4294967295u);
  // `~` on a count reads as absent, just as an omitted field does.
  EXPECT_FALSE(n.capabilities.max_concurrent_requests.has_value());
}

TEST(RosterSchema, EmptyProvidersIsAnEmptyMap) {
  // `providers:` with nothing after it reads as an empty map, while `providers: ~` is refused as a
  // unit value in the refusal cases.
  auto file = read("providers:\n");
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_TRUE(file->providers.empty());
}

}  // namespace
}  // namespace norvane::registry
