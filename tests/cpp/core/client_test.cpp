#include "core/client.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/secret_scan.hpp"
#include "support/log_levels.hpp"
#include "roster/registry/loader.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane {
namespace {

namespace fs = std::filesystem;

struct NoTokens final : auth::TokenProvider {
  asio::awaitable<Result<auth::FetchedToken>> fetch() override {
    co_return fail(Error::internal("no token in construction tests"));
  }
};

// One roster provider in YAML, with one model that serves the whole-reply chat surface.
std::string provider_yaml(const std::string& name, const std::string& fields,
                          const std::string& model = "m") {
  return "  " + name + ":\n" + fields + "    models:\n      " + name + "/" + model +
         ":\n        supported_apis:\n          - {api: openai_compat_chat_completions}\n";
}

class ClientTest : public testing::SecretScanTest {
 protected:
  fs::path dir;
  std::map<std::string, std::string> env;
  std::shared_ptr<auth::TokenProvider> tokens = std::make_shared<NoTokens>();

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "norvane-client-XXXXXX").string();
    dir = mkdtemp(pattern.data());
  }
  void TearDown() override {
    fs::remove_all(dir);
    SecretScanTest::TearDown();
  }

  std::string roster_file(const std::string& providers_yaml, const std::string& name = "roster.yaml") {
    std::string path = (dir / name).string();
    std::ofstream(path) << "providers:\n" << providers_yaml;
    return path;
  }

  Result<std::shared_ptr<const Client>> build(ClientConfig config) {
    auth::EnvLookup lookup = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    auto client = Client::create(std::move(config), lookup, tokens);
    if (!client.ok()) seen(client.error());
    return client;
  }
  Result<std::shared_ptr<const Client>> build(std::string_view config_json) {
    auto config = ClientConfig::parse(config_json);
    EXPECT_TRUE(config.ok()) << config_json;
    return build(std::move(config).value());
  }
  std::string failure(ClientConfig config) {
    auto client = build(std::move(config));
    return client.ok() ? "built" : client.error().fmt();
  }
  static ClientConfig with_file(const std::string& path) {
    ClientConfig c;
    c.specs_path = path;
    return c;
  }

  // Each event as "LEVEL target: message {field=value ...}".
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      std::string line = std::string(testing::level_name(e.level)) + " " + e.target + ": " + e.message;
      for (const auto& f : e.fields) line += " " + f.name + "=" + f.value;
      out.push_back(std::move(line));
    }
    return out;
  }
};

const char* const kNoKeys =
    "WARN norvane::credentials: no provider API keys found; every request will fail until one is set in the "
    "environment or declared under `providers`";

TEST_F(ClientTest, WithoutARosterFileClientsShareTheBuiltInRoster) {
  env["NORVANE_SPECS"] = "";
  auto a = build("{}");
  auto b = build("{}");
  ASSERT_TRUE(a.ok() && b.ok());
  auto builtin = registry::builtin_registry();
  ASSERT_TRUE(builtin.ok());
  EXPECT_EQ((*a)->registry.get(), builtin->get());
  EXPECT_EQ((*b)->registry.get(), builtin->get());
  EXPECT_TRUE((*a)->credentials.empty());
  EXPECT_EQ(logged(), (std::vector<std::string>{kNoKeys, kNoKeys})) << "no roster event without a file";
}

TEST_F(ClientTest, RosterPathComesFromTheConfigurationFirstThenTheEnvironment) {
  std::string from_env = roster_file(provider_yaml("envonly", "    base_url: http://127.0.0.1:1/v1\n    auth: none\n"),
                                     "env.yaml");
  std::string from_config =
      roster_file(provider_yaml("local", "    base_url: http://127.0.0.1:1/v1\n    auth: none\n"), "config.yaml");
  env["NORVANE_SPECS"] = from_env;

  auto by_env = build("{}");
  ASSERT_TRUE(by_env.ok());
  EXPECT_TRUE((*by_env)->registry->find_provider("envonly"));

  auto by_config = build(with_file(from_config));
  ASSERT_TRUE(by_config.ok());
  EXPECT_TRUE((*by_config)->registry->find_provider("local"));
  EXPECT_FALSE((*by_config)->registry->find_provider("envonly"));

  env["NORVANE_SPECS"] = "\xFF" + from_env;  // not UTF-8: as if unset
  auto by_builtin = build("{}");
  ASSERT_TRUE(by_builtin.ok());
  EXPECT_EQ((*by_builtin)->registry.get(), registry::builtin_registry()->get());
}

TEST_F(ClientTest, RosterFileAddingAProviderIsMergedAndReported) {
  std::string path = roster_file(provider_yaml("local", "    base_url: http://127.0.0.1:8080/v1\n    auth: none\n"));
  auto client = build(with_file(path));
  ASSERT_TRUE(client.ok());
  EXPECT_NE((*client)->registry.get(), registry::builtin_registry()->get()) << "a file gives the client its own roster";
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "INFO norvane::registry: model roster loaded roster=" + path + " providers=8 models=89",
                          kNoKeys,
                      }));
}

TEST_F(ClientTest, RosterFileReplacingAndSharingIsWarnedAbout) {
  std::string path = roster_file(
      provider_yaml("openai", "    base_url: https://proxy.example.com/v1\n    env_api_key: OPENAI_API_KEY\n", "mine") +
      provider_yaml("zeta", "    base_url: https://z.example.com/v1\n    env_api_key: OPENAI_API_KEY\n") +
      provider_yaml("aardvark", "    base_url: https://a.example.com/v1\n    env_api_key: OPENAI_API_KEY\n"));
  env["OPENAI_API_KEY"] = secret("sk-shared-key-123");
  auto client = build(with_file(path));
  ASSERT_TRUE(client.ok());
  const auto& roster = *(*client)->registry;
  EXPECT_TRUE(roster.find_model("openai/mine"));
  EXPECT_FALSE(roster.find_model("openai/gpt-4o")) << "the replaced provider's models are gone";
  const std::string share =
      "; one will authenticate with the other's key, which is what you want only if they really do share a credential "
      "roster=" + path;
  EXPECT_EQ(logged(),
            (std::vector<std::string>{
                "WARN norvane::registry: the roster file replaced a built-in provider entry, models included "
                "provider=openai roster=" + path,
                "WARN norvane::registry: `OPENAI_API_KEY` is claimed by both `aardvark` and `openai`" + share,
                "WARN norvane::registry: `OPENAI_API_KEY` is claimed by both `openai` and `zeta`" + share,
                "INFO norvane::registry: model roster loaded roster=" + path + " providers=9 models=69",
                "INFO norvane::credentials: providers available providers=[\"aardvark\", \"openai\", \"zeta\"]",
            }));
}

TEST_F(ClientTest, RosterFileFailures) {
  struct Case {
    std::string providers_yaml;  // empty: the path names no file
    std::string error;           // after "could not load the model roster: {path}: "
  };
  auto local = [](const std::string& base_url) {
    return provider_yaml("local", "    base_url: \"" + base_url + "\"\n    auth: none\n");
  };
  const Case cases[] = {
      {"", "No such file or directory"},
      {local("https://h.example.com/v1/"),
       "`local`: base_url `https://h.example.com/v1/` ends with `/`; endpoints append their own path, which would "
       "produce a doubled slash"},
      {local("localhost:8080"),
       "`local`: base_url `localhost:8080` has scheme `localhost`, and norvane speaks HTTP. A host and port with no "
       "scheme reads as one of these rather than failing, so write `http://localhost:8080` if that is what was meant"},
      {local("https://h.example.com/v1?"),
       "`local`: base_url `https://h.example.com/v1?` carries a query string `?`; an endpoint is appended to this "
       "string, so `/chat/completions` would land inside it rather than in the path. A credential belongs in "
       "`env_api_key`, not here"},
      {local("https://h.example.com/v1#"),
       "`local`: base_url `https://h.example.com/v1#` carries a fragment `#`; an endpoint is appended to this string, "
       "so `/chat/completions` would land inside it rather than in the path. A credential belongs in `env_api_key`, "
       "not here"},
      {local("http://127.0.0.1:8080/v1 "),
       "providers.local.base_url: base_url \"http://127.0.0.1:8080/v1 \" holds a space; an address carries no "
       "spaces, tabs or control bytes — remove it, or percent-encode one that belongs in the path (a space is `%20`) "
       "at line 3 column 15"},
      {"  local:\n    base_url: http://h/v1\n    auth: none\n    models:\n      local/m:\n        supported_apis:\n"
       "          - {api: openai_compat_chat_completions}\n          - {api: openai_compat_chat_completions}\n",
       "`local/m`: `OpenAiCompatChatCompletions` is listed twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::string path = c.providers_yaml.empty() ? (dir / "absent.yaml").string() : roster_file(c.providers_yaml);
    auto client = build(with_file(path));
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().kind(), ErrorKind::InvalidRoster);
    EXPECT_EQ(client.error().fmt(), "could not load the model roster: " + path + ": " + c.error);
  }
  EXPECT_EQ(failure(with_file("")), "could not load the model roster: : No such file or directory");
  EXPECT_TRUE(logged().empty()) << "a failed construction reports nothing";
}

TEST_F(ClientTest, RosterFilesAreCappedAtOneMebibyte) {
  // A valid roster padded with comments to exactly the limit loads; one byte more is refused unread.
  std::string roster = "providers:\n" + provider_yaml("local", "    base_url: http://127.0.0.1:1/v1\n    auth: none\n");
  const std::size_t limit = std::size_t{1} << 20;
  std::string padded = roster;
  while (padded.size() < limit) padded += "# " + std::string(std::min<std::size_t>(78, limit - padded.size()), 'x') + "\n";
  padded.resize(limit - 1);
  padded += "\n";
  ASSERT_EQ(padded.size(), limit);
  std::string at_limit = (dir / "at-limit.yaml").string();
  std::ofstream(at_limit) << padded;
  EXPECT_EQ(failure(with_file(at_limit)), "built");

  std::string over = (dir / "over.yaml").string();
  std::ofstream(over) << padded << "\n";
  EXPECT_EQ(failure(with_file(over)),
            "could not load the model roster: " + over +
                ": the file is larger than 1 MiB (1048576 bytes), the most norvane reads from a roster or credentials "
                "file");
}

TEST_F(ClientTest, DeclaredProvidersAreChecked) {
  struct Case {
    const char* config;
    const char* error;  // "built" when construction succeeds
  };
  const Case cases[] = {
      {R"({"providers": {"zzz": {}, "nope": {}, "openai": {}}})",
       "invalid input: providers: `nope` is not a provider norvane serves; the roster has anthropic, deepseek, kimi, "
       "mistral, openai, opencode, openrouter"},
      {R"({"providers": {"openai": {"base_url": "ftp://files.example.com/v1"}}})",
       "invalid input: providers: `openai`: base_url `ftp://files.example.com/v1` has scheme `ftp`, and norvane speaks "
       "HTTP"},
      {R"({"providers": {"openai": {"base_url": "127.0.0.1:9000"}}})", nullptr},
      {R"({"providers": {"openai": {"base_url": "http://127.0.0.1:9000/v1/"}}})", "built"},
      {R"({"providers": {"openai": {"base_url": "https://h.example.com/v1?x=1"}}})", "built"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto client = build(c.config);
    std::string outcome = client.ok() ? "built" : client.error().fmt();
    if (c.error) {
      EXPECT_EQ(outcome, c.error);
    } else {
      EXPECT_EQ(outcome.rfind("invalid input: providers: `openai`: base_url `127.0.0.1:9000` ", 0), 0u) << outcome;
    }
  }
}

TEST_F(ClientTest, CredentialsOfDeclaredOrAllProvidersAreResolvedAndReported) {
  env["OPENAI_API_KEY"] = secret("sk-openai-env-1");
  env["ANTHROPIC_API_KEY"] = secret("sk-ant-env-2");
  env["MISTRAL_API_KEY"] = "";

  auto all = build("{}");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(sorted_provider_names((*all)->credentials), (std::vector<std::string_view>{"anthropic", "openai"}));
  ASSERT_NE((*all)->credential("anthropic"), nullptr);
  EXPECT_EQ((*all)->credential("anthropic")->as_key()->header_name, "x-api-key");
  EXPECT_EQ((*all)->credential("mistral"), nullptr);

  auto declared = build(std::string(R"({"providers": {"mistral": {"api_key": ")") + secret("sk-declared-3") +
                        R"("}, "openai": {}, "kimi": {"api_key": ""}}})");
  ASSERT_TRUE(declared.ok());
  EXPECT_EQ(sorted_provider_names((*declared)->credentials), (std::vector<std::string_view>{"mistral", "openai"}))
      << "undeclared anthropic is not resolved; an empty api_key is no key";
  EXPECT_EQ((*declared)->declared("kimi")->api_key, "");
  EXPECT_EQ((*declared)->declared("anthropic"), nullptr);

  auto none = build(R"({"providers": {}})");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE((*none)->credentials.empty());

  EXPECT_EQ(logged(), (std::vector<std::string>{
                          R"(INFO norvane::credentials: providers available providers=["anthropic", "openai"])",
                          R"(INFO norvane::credentials: providers available providers=["mistral", "openai"])",
                          "WARN norvane::client: `providers` is declared and empty, so no request can be routed; "
                          "leave it absent to serve norvane's whole roster",
                          kNoKeys,
                      }));
}

TEST_F(ClientTest, OAuthProvidersGetTokenCredentialsAndAuthNoneNone) {
  std::string path = roster_file(provider_yaml("cloud", "    base_url: https://c.example.com/v1\n    auth: oauth\n") +
                                 provider_yaml("local", "    base_url: http://127.0.0.1:1/v1\n    auth: none\n"));
  auto client = build(with_file(path));
  ASSERT_TRUE(client.ok());
  const Credentials* cloud = (*client)->credential("cloud");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->as_key(), nullptr);
  std::vector<secrets::Hold> sent;
  auto applied = runtime::block_on(cloud->apply({}, sent));
  ASSERT_FALSE(applied.ok());
  EXPECT_NE(applied.error().fmt().find("no token in construction tests"), std::string::npos)
      << "the token comes from cloud_tokens: " << applied.error().fmt();
  EXPECT_EQ((*client)->credential("local"), nullptr);
}

TEST(ParseClientConfig, ReadingFailuresAreInvalidInputAndConstructionFailuresPassThrough) {
  auto unreadable = parse_client_config(R"({"timeout_secs": -1})");
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().fmt(), "invalid input: invalid value: integer `-1`, expected u64 at line 1 column 19");

  auto missing = parse_client_config(R"({"specs_path": ""})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().fmt(), "could not load the model roster: : No such file or directory");
}

}  // namespace
}  // namespace norvane
