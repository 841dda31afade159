/*
 * Tests how a chat request becomes an ordered failover plan. candidate_models picks and
 * deduplicates the model names. resolve_candidate matches one name against the model roster, the
 * accepted API surfaces, the client's declared providers and its credentials. plan_candidates
 * resolves every name and stamps a deadline. The fixture writes a temporary roster and builds
 * clients whose environment lookup reads a fixed map, so credential outcomes depend only on that
 * map and the roster.
 */
#include "core/planning.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace norvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using protocol::openai_compat::CreateChatCompletionRequest;

CreateChatCompletionRequest request(std::string model, std::optional<std::vector<std::string>> models) {
  CreateChatCompletionRequest r;
  r.model = std::move(model);
  r.models = std::move(models);
  return r;
}

// Traced rules: an empty model string counts as unset ("models alone" passes with model ""), so
// "neither" fails. Deduplication keeps the first occurrence and compares bytes exactly, so "A" and
// "b " survive beside "a" and "b", and repeated empty names collapse to one. An empty models list
// reports its own error even when model is also set.
TEST(CandidateModels, NamesComeFromExactlyOneOfModelAndModels) {
  using Names = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string model;
    std::optional<Names> models;
    std::optional<Names> names;  // absent: the error below
    std::string error;
  };
  // Nine distinct names exceed the limit of eight, while the second list repeats "a" and leaves
  // eight distinct names, which pass, so the limit is checked after deduplication.
  const Names nine{"a", "b", "c", "d", "e", "f", "g", "h", "i"};
  const Names nine_with_repeat{"a", "b", "c", "d", "e", "f", "g", "a", "h"};
  const Case cases[] = {
      {"model alone", "openai/gpt-4o", std::nullopt, Names{"openai/gpt-4o"}, ""},
      {"models alone", "", Names{"x"}, Names{"x"}, ""},
      {"duplicates dropped, first kept", "", Names{"a", "b", "a", "A", "b "}, Names{"a", "b", "A", "b "}, ""},
      {"empty names stay", "", Names{"", "a", ""}, Names{"", "a"}, ""},
      {"nine with a repeat", "", nine_with_repeat, Names{"a", "b", "c", "d", "e", "f", "g", "h"}, ""},
      {"empty models with a model", "openai/gpt-4o", Names{}, std::nullopt, "invalid input: models must not be empty"},
      {"empty models alone", "", Names{}, std::nullopt, "invalid input: models must not be empty"},
      {"both", "a", Names{"b"}, std::nullopt, "invalid input: both model and models are set; use exactly one"},
      {"neither", "", std::nullopt, std::nullopt, "invalid input: either model or models is required"},
      {"nine distinct", "", nine, std::nullopt, "invalid input: models must not exceed 8 candidates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // from_models is expected true exactly when the request used models, even for a single name.
    auto list = candidate_models(request(c.model, c.models));
    if (c.names) {
      // ASSERT inside the loop ends the whole test at the first failing case; SCOPED_TRACE names
      // that case in the failure message.
      ASSERT_TRUE(list.ok()) << list.error().fmt();
      EXPECT_EQ(list->names, *c.names);
      EXPECT_EQ(list->from_models, c.models.has_value());
    } else {
      ASSERT_FALSE(list.ok());
      EXPECT_EQ(list.error().kind(), ErrorKind::InvalidInput);
      EXPECT_EQ(list.error().fmt(), c.error);
    }
  }
}

// A token source whose fetch always fails; these tests only check which credential kind an oauth
// provider's candidate gets.
struct NoTokens final : auth::TokenProvider {
  asio::awaitable<Result<auth::FetchedToken>> fetch() override { co_return fail(Error::internal("unused")); }
};

// Clients over the shipped roster plus a file whose providers cover every credential source and surface mix.
class PlanningTest : public ::testing::Test {
 protected:
  fs::path dir;
  std::string roster_path;

  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and creates the directory, so
    // the pattern must be a mutable string, and each test gets its own directory.
    std::string pattern = (fs::temp_directory_path() / "norvane-planning-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    roster_path = (dir / "roster.yaml").string();
    // The providers cover each credential path: local has auth none, so its candidates carry no
    // credential. bare names no key variable, giving the missing-key error without a variable.
    // keyed reads KEYED_API_KEY, which the environment map sets to an empty string that is still
    // reported missing. cloud uses oauth and gets a token.
    std::ofstream(roster_path) << R"(providers:
  local:
    base_url: http://127.0.0.1:1/v1
    auth: none
    models:
      local/every:
        supported_apis:
          - {api: anthropic_messages_stream}
          - {api: anthropic_messages}
          - {api: openai_compat_chat_completions_stream}
          - {api: openai_compat_chat_completions}
      local/anthropic:
        supported_apis: [{api: anthropic_messages}, {api: anthropic_messages_stream}]
      local/stream-only:
        supported_apis: [{api: openai_compat_chat_completions_stream}]
      local/responses:
        supported_apis: [{api: openai_compat_responses}]
  bare:
    base_url: http://127.0.0.1:1/v1
    models:
      bare/m:
        supported_apis: [{api: openai_compat_chat_completions}]
  keyed:
    base_url: http://127.0.0.1:1/v1
    env_api_key: KEYED_API_KEY
    models:
      keyed/m:
        supported_apis: [{api: openai_compat_chat_completions}]
  cloud:
    base_url: http://127.0.0.1:1/v1
    auth: oauth
    models:
      cloud/m:
        supported_apis: [{api: openai_compat_chat_completions}]
)";
  }
  void TearDown() override { fs::remove_all(dir); }

  // specs_path falls back to the temporary roster only when the config JSON names none;
  // openai/gpt-4o and anthropic/claude-opus-4-5 still resolve, so the registry holds entries
  // beyond this file.
  std::shared_ptr<const Client> client(std::string config_json = "{}") {
    auto config = ClientConfig::parse(config_json);
    // EXPECT rather than ASSERT, because gtest's fatal assertions only compile in functions
    // returning void.
    EXPECT_TRUE(config.ok());
    if (!config->specs_path) config->specs_path = roster_path;
    // OPENAI_API_KEY is set so openai/gpt-4o resolves to a key; ANTHROPIC_API_KEY is absent, which
    // the anthropic case relies on.
    std::map<std::string, std::string> env{{"OPENAI_API_KEY", "sk-planning"}, {"KEYED_API_KEY", ""}};
    auto built = Client::create(
        std::move(config).value(),
        [env](std::string_view name) -> std::optional<std::string> {
          auto it = env.find(std::string(name));
          return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
        },
        std::make_shared<NoTokens>());
    EXPECT_TRUE(built.ok()) << built.error().fmt();
    return std::move(built).value();
  }
};

TEST_F(PlanningTest, CandidatesResolveAgainstRosterSurfacesAndCredentials) {
  auto c = client();
  struct Case {
    const char* name;
    bool stream;
    std::string outcome;  // "{protocol} {credential kind}" or the error text
  };
  // local/every lists the anthropic surfaces first in the roster yet resolves to openai_compat in
  // both modes, so the accepted surfaces' own order decides; the error texts also list
  // openai_compat first. Names match case-sensitively, so openai/GPT-4o is unknown, as is the
  // empty string.
  const Case cases[] = {
      {"local/every", false, "openai_compat no credential"},
      {"local/every", true, "openai_compat no credential"},
      {"local/anthropic", false, "anthropic no credential"},
      {"local/anthropic", true, "anthropic no credential"},
      {"openai/gpt-4o", false, "openai_compat key"},
      {"cloud/m", false, "openai_compat token"},
      {"local/stream-only", false,
       "invalid input: local: local/stream-only serves none of openai_compat_chat_completions, anthropic_messages"},
      {"local/responses", true,
       "invalid input: local: local/responses serves none of openai_compat_chat_completions_stream, "
       "anthropic_messages_stream"},
      {"openai/GPT-4o", false, "invalid model string 'openai/GPT-4o': no registered model spec"},
      {"", false, "invalid model string '': no registered model spec"},
      {"bare/m", false,
       "missing API key for bare: its registry entry names no environment variable to read one from, so declare it "
       "under `providers` with an `api_key` instead"},
      {"keyed/m", false, "missing API key for keyed: set the KEYED_API_KEY environment variable"},
      {"anthropic/claude-opus-4-5", false, "missing API key for anthropic: set the ANTHROPIC_API_KEY environment variable"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // Whole-reply and stream requests accept different surface lists; a model serving none of them
    // fails with invalid input naming the provider, the model and the accepted surfaces.
    auto candidate = resolve_candidate(*c, cs.name, cs.stream ? AcceptedSurfaces(kStreamSurfaces)
                                                              : AcceptedSurfaces(kWholeReplySurfaces));
    std::string outcome;
    if (candidate.ok()) {
      EXPECT_EQ(candidate->model_key, cs.name);
      EXPECT_EQ(candidate->model_spec, c->registry->find_model(cs.name));
      EXPECT_EQ(candidate->provider_spec, c->registry->find_provider(candidate->model_spec->provider));
      EXPECT_EQ(candidate->credential, c->credential(candidate->provider_spec->name));
      // Collapses a success into "{protocol} {credential kind}": a null credential reads "no
      // credential", one holding a key "key", otherwise "token".
      outcome = std::string(protocol::descriptor(candidate->protocol).name) + " " +
                (!candidate->credential ? "no credential" : candidate->credential->as_key() ? "key" : "token");
    } else {
      outcome = candidate.error().fmt();
    }
    EXPECT_EQ(outcome, cs.outcome);
  }
}

// Once a providers map is given, only listed providers are usable: an empty map refuses even
// local, which the default config without a map resolved above.
TEST_F(PlanningTest, DeclaredProvidersLimitTheCandidates) {
  auto none = client(R"({"providers": {}})");
  auto refused = resolve_candidate(*none, "local/every", kWholeReplySurfaces);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().fmt(),
            "local is not declared on this client: add it to `providers` in the client configuration, or route "
            "local/every to a provider that is");

  // Declaring bare with an api_key supplies the key its roster entry cannot read from the
  // environment; openai stays undeclared and is refused although OPENAI_API_KEY is set.
  auto some = client(R"({"providers": {"local": {}, "bare": {"api_key": "sk-bare-declared"}}})");
  EXPECT_TRUE(resolve_candidate(*some, "local/every", kWholeReplySurfaces).ok());
  auto bare = resolve_candidate(*some, "bare/m", kWholeReplySurfaces);
  ASSERT_TRUE(bare.ok());
  EXPECT_NE(bare->credential, nullptr);
  auto openai = resolve_candidate(*some, "openai/gpt-4o", kWholeReplySurfaces);
  ASSERT_FALSE(openai.ok());
  EXPECT_EQ(openai.error().kind(), ErrorKind::ProviderNotDeclared);
}

TEST_F(PlanningTest, PlanHoldsEveryCandidateInOrderWithADeadline) {
  auto c = client(R"({"timeout_secs": 90})");
  // The deadline is taken as now plus timeout_secs, so clock reads just before and after bracket
  // it: with 90 it must lie between before + 90s and after + 90s.
  auto before = runtime::Clock::now();
  auto plan = plan_candidates(*c, CandidateList{{"local/anthropic", "openai/gpt-4o"}, true}, kWholeReplySurfaces);
  auto after = runtime::Clock::now();
  ASSERT_TRUE(plan.ok()) << plan.error().fmt();
  EXPECT_EQ(plan->names, (std::vector<std::string>{"local/anthropic", "openai/gpt-4o"}));
  ASSERT_EQ(plan->candidates.size(), 2u);
  EXPECT_EQ(plan->candidates[0].protocol, protocol::anthropic::kProtocol);
  EXPECT_EQ(plan->candidates[1].model_key, "openai/gpt-4o");
  // A fresh plan has no attempts, and its cursor points at the first candidate.
  EXPECT_TRUE(plan->attempts.empty());
  EXPECT_EQ(plan->cursor, 0u);
  EXPECT_TRUE(plan->from_models);
  EXPECT_GE(plan->deadline, before + 90s);
  EXPECT_LE(plan->deadline, after + 90s);

  // record_attempt appends in call order, keeping each model key together with its error.
  record_attempt(*plan, "local/anthropic", Error::internal("first"));
  record_attempt(*plan, "openai/gpt-4o", Error::internal("second"));
  ASSERT_EQ(plan->attempts.size(), 2u);
  EXPECT_EQ(plan->attempts[0].model_key, "local/anthropic");
  EXPECT_EQ(plan->attempts[1].error->fmt(), "internal error: second");
}

TEST_F(PlanningTest, DeadlineDefaultsAndSaturates) {
  auto before = runtime::Clock::now();
  // Without timeout_secs the deadline uses limits::kDefaultTimeout; from_models stays false for a
  // single model.
  auto single = plan_candidates(*client(), CandidateList{{"local/every"}, false}, kWholeReplySurfaces);
  ASSERT_TRUE(single.ok());
  EXPECT_FALSE(single->from_models);
  EXPECT_GE(single->deadline, before + limits::kDefaultTimeout);
  EXPECT_LE(single->deadline, runtime::Clock::now() + limits::kDefaultTimeout);

  before = runtime::Clock::now();
  // The largest unsigned 64-bit value as seconds cannot be added to the clock, so the deadline is
  // capped at kMaxDeadlineAhead from now.
  auto huge = plan_candidates(*client(R"({"timeout_secs": 18446744073709551615})"), CandidateList{{"local/every"}, false},
                              kWholeReplySurfaces);
  ASSERT_TRUE(huge.ok());
  EXPECT_GE(huge->deadline, before + limits::kMaxDeadlineAhead)
      << "a timeout beyond the clock's range lies far ahead instead of wrapping into the past";
  EXPECT_LE(huge->deadline, runtime::Clock::now() + limits::kMaxDeadlineAhead);
}

// Planning stops at the first failing name: nope/x is unknown and its error is returned, so
// bare/m, which would fail for its missing key, is never reported.
TEST_F(PlanningTest, FirstFailingNameFailsThePlan) {
  auto c = client();
  auto plan = plan_candidates(*c, CandidateList{{"local/every", "nope/x", "bare/m"}, true}, kWholeReplySurfaces);
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.error().fmt(), "invalid model string 'nope/x': no registered model spec");
}

}  // namespace
}  // namespace norvane
