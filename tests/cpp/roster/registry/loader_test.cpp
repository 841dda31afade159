/*
 * Tests load_roster, which reads a list of named YAML documents into a LoadedRoster: a Registry
 * plus the names of providers that a later document replaced. The local load helper turns an
 * initializer list into the span the loader takes, and provider builds the YAML for one provider
 * entry. The cases cover the embedded shipped roster, the single shared builtin_registry,
 * whole-provider replacement across documents, and errors prefixed with the document they came
 * from. They also run each load-time rule through parameterized cases and check credential kinds,
 * upstream names, unreadable texts and a roster over 10 MB.
 */
#include "roster/registry/loader.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "roster/registry/rules.hpp"
#include "roster/registry/schema.hpp"

namespace norvane::registry {
namespace {

// Views the list's backing array as a span. The array lives as long as the initializer_list
// parameter, so the span stays valid for the whole load_roster call.
Expected<LoadedRoster, std::string> load(std::initializer_list<RosterDocument> docs) {
  return load_roster(std::span<const RosterDocument>(docs.begin(), docs.size()));
}

// A provider `name` with one chat model per key in `keys`.
std::string provider(const std::string& name, std::initializer_list<std::string> keys, const std::string& extra = "") {
  // Indents as one entry under `providers:`: two spaces for the name, four for its fields, six for
  // model keys. `extra` is spliced in at field depth before `models:`, so it must carry its own
  // four-space indent and trailing newline. For example, provider("p", {"p/m"}) gives a `p:` line,
  // a base_url line, `models:`, and `p/m` naming only the chat-completions surface.
  std::string s = "  " + name + ":\n    base_url: http://localhost:9\n" + extra + "    models:\n";
  for (const std::string& key : keys)
    s += "      " + key + ": {supported_apis: [{api: openai_compat_chat_completions}]}\n";
  return s;
}

TEST(ShippedRoster, LoadsSevenProvidersAndEightyEightModels) {
  // A single document, so there is nothing for it to replace and `replaced` must stay empty.
  auto loaded = load({{kShippedRosterName, embedded_specs_yaml}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Registry& r = *loaded->registry;
  EXPECT_EQ(r.providers.size(), 7u);
  EXPECT_EQ(r.models.size(), 88u);
  EXPECT_TRUE(loaded->replaced.empty());
}

TEST(ShippedRoster, KeepsItsPublishedShape) {
  // builtin_registry yields an Expected around a pointer-like handle, hence the double dereference
  // below.
  auto builtin = builtin_registry();
  ASSERT_TRUE(builtin.ok());
  const Registry& r = **builtin;
  const std::pair<const char*, const char*> keys[] = {
      {"anthropic", "ANTHROPIC_API_KEY"}, {"deepseek", "DEEPSEEK_API_KEY"}, {"kimi", "MOONSHOT_API_KEY"},
      {"mistral", "MISTRAL_API_KEY"},     {"openai", "OPENAI_API_KEY"},     {"opencode", "OPENCODE_API_KEY"},
      {"openrouter", "OPENROUTER_API_KEY"}};
  // Each shipped provider must read its key from exactly the listed environment variable. rfind at
  // position 0 tests only that base_url begins with the https scheme.
  for (const auto& [name, var] : keys) {
    const ProviderSpec* p = r.find_provider(name);
    ASSERT_NE(p, nullptr) << name;
    EXPECT_EQ(p->credential.kind, CredentialSource::Kind::Env) << name;
    EXPECT_EQ(p->credential.env_var, var);
    EXPECT_EQ(p->base_url.rfind("https://", 0), 0u) << p->base_url;
  }
  // The shipped roster passes even the rules only a caller's file is held to.
  EXPECT_TRUE(check_roster_file(r, kShippedRosterName).ok());
  // Turning each model's surfaces back into names and comparing whole vectors checks both the set
  // and the order. Models of the provider tested by name list its messages surface and its
  // streaming form; every other provider lists the chat-completions pair.
  for (const auto& [key, m] : r.models) {
    std::vector<std::string_view> expected = m.provider == "anthropic"
                                                 ? std::vector<std::string_view>{"anthropic_messages", "anthropic_messages_stream"}
                                                 : std::vector<std::string_view>{"openai_compat_chat_completions",
                                                                                 "openai_compat_chat_completions_stream"};
    std::vector<std::string_view> surfaces;
    for (Api api : m.surfaces) surfaces.push_back(api_name(api));
    EXPECT_EQ(surfaces, expected) << key;
    // Anthropic requests without max_tokens take it from here.
    if (m.provider == "anthropic") {
      EXPECT_TRUE(m.capabilities.max_output_tokens.has_value()) << key;
    }
  }
}

TEST(ShippedRoster, RoutesUpstreamNames) {
  const Registry& r = **builtin_registry();
  // A key minus its leading provider segment is the upstream name. Keys with further slashes keep
  // them, and a leading `~` survives, so a three-segment key routes to its last two segments
  // joined by `/`.
  const std::pair<const char*, const char*> routes[] = {
      {"anthropic/claude-haiku-4-5", "claude-haiku-4-5-20251001"},
      {"anthropic/claude-sonnet-4-5", "claude-sonnet-4-5-20250929"},
      {"openai/gpt-5", "gpt-5"},
      {"openai/gpt-5.4-nano", "gpt-5.4-nano"},
      {"openrouter/google/gemini-2.5-pro", "google/gemini-2.5-pro"},
      {"openrouter/~deepseek/deepseek-v4-flash-latest", "~deepseek/deepseek-v4-flash-latest"},
      {"openrouter/auto", "auto"},
      {"opencode/kimi-k3", "kimi-k3"},
  };
  for (const auto& [key, upstream] : routes) {
    const ModelSpec* m = r.find_model(key);
    ASSERT_NE(m, nullptr) << key;
    EXPECT_EQ(m->upstream_model, upstream);
  }
  // Optional fields from the shipped text survive loading: a deprecation date, output token limits
  // and a concurrency limit on particular models.
  const ModelSpec* sonnet = r.find_model("anthropic/claude-sonnet-4-5");
  EXPECT_EQ(sonnet->deprecation_date, "2026-11-30");
  EXPECT_EQ(sonnet->capabilities.max_output_tokens, 64000u);
  EXPECT_EQ(r.find_model("anthropic/claude-opus-5")->capabilities.max_output_tokens, 128000u);
  EXPECT_EQ(r.find_model("deepseek/deepseek-v4-pro")->capabilities.max_concurrent_requests, 500u);
  // find_model returns a pointer into the registry, so repeated lookups compare equal. `*` is not
  // a wildcard, so the starred query finds no model.
  EXPECT_EQ(r.find_model("openai/gpt-5"), r.find_model("openai/gpt-5"));
  EXPECT_EQ(r.find_model("openai/gpt-5*"), nullptr);
}

TEST(BuiltinRegistry, IsBuiltOnceAndShared) {
  // Eight threads race the first call. All of them, and a later call on this thread, must see one
  // Registry address.
  std::vector<const Registry*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = builtin_registry()->get(); });
  for (auto& t : threads) t.join();
  for (const Registry* r : seen) EXPECT_EQ(r, seen[0]);
  EXPECT_EQ(builtin_registry()->get(), seen[0]);
}

TEST(LoadRoster, LaterDocumentReplacesProviderWhole) {
  // The shipped roster comes first, and mine.yaml redefines one shipped provider and adds `local`.
  // The later definition replaces the provider whole rather than merging models, so its 22 shipped
  // models vanish: 88 − 22 + 2 = 68 models and 7 + 1 = 8 providers. Only the overridden name is
  // listed as replaced, and its base_url is the new one.
  std::string file = "providers:\n" + provider("openai", {"openai/only-one"}) + provider("local", {"local/m"});
  auto loaded = load({{kShippedRosterName, embedded_specs_yaml}, {"mine.yaml", file}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Registry& r = *loaded->registry;
  EXPECT_EQ(loaded->replaced, std::vector<std::string>{"openai"});
  EXPECT_EQ(r.providers.size(), 8u);
  EXPECT_EQ(r.models.size(), 88u - 22u + 2u);
  EXPECT_NE(r.find_model("openai/only-one"), nullptr);
  EXPECT_EQ(r.find_model("openai/gpt-5"), nullptr);
  EXPECT_EQ(r.find_provider("openai")->base_url, "http://localhost:9");
}

TEST(LoadRoster, ErrorNamesTheDocumentTheProviderCameFrom) {
  // Both documents define `a` and the second wins, so only `a/two` remains. When that second
  // definition is broken, the error carries second.yaml's name, the document the winning
  // definition came from.
  std::string first = "providers:\n" + provider("a", {"a/one"});
  std::string second = "providers:\n" + provider("a", {"a/two"});
  auto loaded = load({{"first.yaml", first}, {"second.yaml", second}});
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->registry->find_model("a/one"), nullptr);
  EXPECT_NE(loaded->registry->find_model("a/two"), nullptr);

  std::string broken = "providers:\n" + provider("a", {"b/two"});
  auto failed = load({{"first.yaml", first}, {"second.yaml", broken}});
  ASSERT_FALSE(failed.ok());
  // rfind at 0 checks only the prefix: the document, then the offending key in backticks. The rule
  // text itself is covered by LoaderRuleTest.
  EXPECT_EQ(failed.error().rfind("second.yaml: `b/two`: ", 0), 0u) << failed.error();
}

TEST(LoadRoster, SchemaFailureOfAnyDocumentComesFirst) {
  // The first document breaks a rule, the second the schema: reading every document precedes the rules.
  std::string rule_breaker = "providers:\n" + provider("x/", {});
  // `providers: [` leaves a flow sequence open, so two.yaml cannot be read at all. Its failure is
  // reported although one.yaml comes first and breaks a rule.
  auto loaded = load({{"one.yaml", rule_breaker}, {"two.yaml", "providers: [\n"}});
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().rfind("two.yaml: ", 0), 0u) << loaded.error();
}

// One rule case: a name used for the test name and the printout, the YAML placed under
// `providers:`, and the whole expected message.
struct RuleCase {
  std::string name;
  std::string providers;  // the YAML under `providers:`
  std::string error;      // "" when it loads
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class LoaderRuleTest : public ::testing::TestWithParam<RuleCase> {};

TEST_P(LoaderRuleTest, MessageOrLoad) {
  // Each case is the only document and is named r.yaml, so every expected message begins `r.yaml:
  // `.
  auto loaded = load({{"r.yaml", "providers:\n" + GetParam().providers}});
  // A successful load maps to the empty string, so one comparison covers both cases that load and
  // cases that fail.
  EXPECT_EQ(loaded ? std::string() : loaded.error(), GetParam().error);
}

// Shared message for keys under provider `local` that lack the `local/` prefix, including a key
// equal to the bare name.
const std::string kPrefix = "a model key is the whole string a caller routes with, so one under provider `local` "
                            "has to start with `local/`";
// Shared message for any key containing `*`, whether alone or inside a segment.
const std::string kStar = "a `*` is matched literally, not as a pattern, so this key registers one model named `*` "
                          "and nothing else. The roster is closed — write each model out under its own key";

// The last lambda names each instantiation by RuleCase::name, so names must stay unique and valid
// as gtest identifiers. FirstFailingProviderByName shows the order: `b` sorts before `zz/`, so b's
// bad key is reported and the bad name is not. Providers are checked in name order, and only the
// first failure is returned.
INSTANTIATE_TEST_SUITE_P(
    Rules, LoaderRuleTest,
    ::testing::Values(
        RuleCase{"EmptyProviderName", provider("''", {}), "r.yaml: a provider name is empty"},
        RuleCase{"TrailingSlashName", provider("local/", {}),
                 "r.yaml: `local/`: a provider name is one segment and carries no `/` — write `local`, and file its "
                 "models under its own `models:` map"},
        RuleCase{"TwoSegmentName", provider("a/b", {}),
                 "r.yaml: `a/b`: a provider name is one segment and carries no `/` — write `a/b`, and file its "
                 "models under its own `models:` map"},
        RuleCase{"KeyEqualToName", provider("local", {"local"}), "r.yaml: `local`: " + kPrefix},
        RuleCase{"KeyOfLongerName", provider("local", {"localx/m"}), "r.yaml: `localx/m`: " + kPrefix},
        RuleCase{"NothingAfterPrefix", provider("local", {"local/"}),
                 "r.yaml: `local/`: nothing follows the `local/` prefix, so this key names no model"},
        RuleCase{"DoubledSlash", provider("local", {"local/a//b"}), "r.yaml: `local/a//b`: an empty path segment"},
        RuleCase{"TrailingSlashKey", provider("local", {"local/a/"}), "r.yaml: `local/a/`: an empty path segment"},
        RuleCase{"StarAlone", provider("local", {"'local/*'"}), "r.yaml: `local/*`: " + kStar},
        RuleCase{"StarInside", provider("local", {"local/a*b"}), "r.yaml: `local/a*b`: " + kStar},
        RuleCase{"EnvWithAuthNone", provider("p", {"p/m"}, "    env_api_key: K\n    auth: none\n"),
                 "r.yaml: `p`: `auth: none` says this provider is sent no credential, so there is no variable for "
                 "it to read — drop whichever of the two lines is wrong"},
        RuleCase{"EnvWithAuthOAuth", provider("p", {"p/m"}, "    env_api_key: K\n    auth: oauth\n"),
                 "r.yaml: `p`: `auth: oauth` says this provider mints its own token, so there is no variable for it "
                 "to read — drop whichever of the two lines is wrong"},
        RuleCase{"FirstFailingProviderByName", provider("zz/", {}) + provider("b", {"x/m"}),
                 "r.yaml: `x/m`: a model key is the whole string a caller routes with, so one under provider `b` "
                 "has to start with `b/`"},
        RuleCase{"NestedModelNames", provider("local", {"local/org/model"}), ""}),
    [](const auto& info) { return info.param.name; });

TEST(LoadRoster, CredentialSourcesAndUpstreamNames) {
  // Four credential shapes: env_api_key gives Env, `auth: none` gives NoCredential, `auth: oauth`
  // gives OAuth, and neither gives Unset. `env/a/b` has no `model:`, so its upstream is the last
  // segment `b`, while `named/x/y` sets `x/y` outright. The repeated surface is kept twice because
  // the duplicate check belongs to check_roster_file.
  std::string text = "providers:\n" + provider("env", {"env/a/b"}, "    env_api_key: ENV_KEY\n") +
                     provider("none", {"none/m"}, "    auth: none\n") +
                     provider("oauth", {"oauth/m"}, "    auth: oauth\n") +
                     provider("unset", {"unset/m"}) +
                     "  named:\n    base_url: http://n\n    models:\n      named/x/y:\n"
                     "        supported_apis: [{api: anthropic_messages}, {api: anthropic_messages}]\n"
                     "        model: x/y\n";
  auto loaded = load({{"r.yaml", text}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  const Registry& r = *loaded->registry;
  EXPECT_EQ(r.find_provider("env")->credential.kind, CredentialSource::Kind::Env);
  EXPECT_EQ(r.find_provider("env")->credential.env_var, "ENV_KEY");
  EXPECT_EQ(r.find_provider("none")->credential.kind, CredentialSource::Kind::NoCredential);
  EXPECT_EQ(r.find_provider("oauth")->credential.kind, CredentialSource::Kind::OAuth);
  EXPECT_EQ(r.find_provider("unset")->credential.kind, CredentialSource::Kind::Unset);
  EXPECT_EQ(r.find_model("env/a/b")->upstream_model, "b");
  EXPECT_EQ(r.find_model("env/a/b")->provider, "env");
  EXPECT_EQ(r.find_model("named/x/y")->upstream_model, "x/y");
  EXPECT_EQ(r.find_model("named/x/y")->surfaces.size(), 2u);
}

TEST(LoadRoster, UnreadableTextsNameTheirDocument) {
  // Both texts fail while the YAML is being read, before any schema or rule, and the reader's
  // message is prefixed with the document name.
  auto empty = load({{"e.yaml", ""}});
  EXPECT_EQ(empty.error(), "e.yaml: EOF while parsing a value");
  auto two = load({{"t.yaml", "providers: {}\n---\nproviders: {}\n"}});
  EXPECT_EQ(two.error(), "t.yaml: deserializing from YAML containing more than one document is not supported");
}

TEST(LoadRoster, LargeRosterLoads) {
  // About 10 MB: 100,000 models under 100 providers.
  std::string text = "providers:\n";
  // 100 providers of 1,000 models each. Each model entry runs to more than 100 bytes, which is
  // what pushes the text past 10 MB.
  for (int p = 0; p < 100; ++p) {
    std::string name = "provider" + std::to_string(p);
    text += "  " + name + ":\n    base_url: https://api.example.com/v1\n    env_api_key: KEY_" + name +
            "\n    models:\n";
    for (int m = 0; m < 1000; ++m) {
      text += "      " + name + "/model-" + std::to_string(m) +
              ":\n        supported_apis:\n          - {api: openai_compat_chat_completions}\n"
              "        capabilities: {max_input_tokens: 128000}\n";
    }
  }
  // Guards the test's premise so an edit to the template cannot silently shrink the input.
  ASSERT_GT(text.size(), 10'000'000u);
  auto loaded = load({{"big.yaml", text}});
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->registry->models.size(), 100'000u);
}

}  // namespace
}  // namespace norvane::registry
