/*
 * Tests the roster file rules: check_base_url on single strings, and check_roster_file on a
 * Registry loaded from one document. check_base_url returns an optional message that is empty on
 * acceptance. The not_a_url, scheme and carries helpers build its three refusal shapes from the
 * quoted URL. check_roster_file is driven through file_rules, and the cases are arranged to show
 * which rule fires first when several could.
 */
#include "roster/registry/rules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "roster/registry/loader.hpp"
#include "support/case_names.hpp"

namespace norvane::registry {
namespace {

struct BaseUrlCase {
  std::string base_url;
  std::string message;  // "" when accepted
};

void PrintTo(const BaseUrlCase& c, std::ostream* os) { *os << '\'' << c.base_url << '\''; }

class BaseUrlRuleTest : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlRuleTest, AcceptedOrRefusedWithMessage) {
  // value_or("") turns acceptance into the empty string that accepted cases expect.
  EXPECT_EQ(check_base_url(GetParam().base_url).value_or(""), GetParam().message);
}

// Refusal for text the URL parser rejected; `why` is the parser's reason, and `url` is the quoted
// form, which may differ from the input.
std::string not_a_url(const std::string& url, const std::string& why) {
  return "base_url `" + url + "` is not a URL: " + why +
         ". Write it whole, scheme included — `https://api.example.com/v1`";
}
// Refusal for a URL that parsed with a scheme other than HTTP. A bare `host:port` parses with the
// host as scheme, so `localhost:8080` reports scheme `localhost`.
std::string scheme(const std::string& url, const std::string& s) {
  return "base_url `" + url + "` has scheme `" + s +
         "`, and norvane speaks HTTP. A host and port with no scheme reads as one of these rather than failing, so "
         "write `http://" + url + "` if that is what was meant";
}
// Refusal for a URL carrying a query or fragment; `what` names the part, with any value shown as
// `…`.
std::string carries(const std::string& url, const std::string& what) {
  return "base_url `" + url + "` carries a " + what +
         "; an endpoint is appended to this string, so `/chat/completions` would land inside it rather than in the "
         "path. A credential belongs in `env_api_key`, not here";
}

// Accepted cases include an uppercase scheme, an IPv6 literal and surrounding spaces; the schema
// reader refuses those spaces before this check sees a file's value. In refusals the scheme is
// quoted lowercased (`File` becomes `file`), user-info is dropped (`u:Pw7q@h:8080/v1` quotes as
// `h:8080/v1` with scheme `u`), and query values become `…`.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrlRuleTest,
    ::testing::Values(
        BaseUrlCase{"https://api.openai.com/v1", ""},
        BaseUrlCase{"http://localhost:8080", ""},
        BaseUrlCase{"HTTP://127.0.0.1:11434/v1", ""},
        BaseUrlCase{"http://[::1]:8080/v1", ""},
        BaseUrlCase{" https://api.example.com/v1 ", ""},
        BaseUrlCase{"", "base_url is empty"},
        BaseUrlCase{"https://api.openai.com/v1/",
                    "base_url `https://api.openai.com/v1/` ends with `/`; endpoints append their own path, which "
                    "would produce a doubled slash"},
        BaseUrlCase{"localhost:8080", scheme("localhost:8080", "localhost")},
        BaseUrlCase{"api.example.com:443", scheme("api.example.com:443", "api.example.com")},
        BaseUrlCase{"ftp://files.example.com", scheme("ftp://files.example.com", "ftp")},
        BaseUrlCase{"File:///etc/passwd", scheme("File:///etc/passwd", "file")},
        BaseUrlCase{"127.0.0.1:8080", not_a_url("127.0.0.1:8080", "relative URL without a base")},
        BaseUrlCase{"8080", not_a_url("8080", "relative URL without a base")},
        BaseUrlCase{"https://:443", not_a_url("https://:443", "empty host")},
        BaseUrlCase{"http://user@", not_a_url("http://", "empty host")},
        // Quoted without its user-info and its query's values.
        BaseUrlCase{"http://u:Pw7q@h:99999/v1", not_a_url("http://h:99999/v1", "invalid port number")},
        BaseUrlCase{"u:Pw7q@h:8080/v1", scheme("h:8080/v1", "u")},
        BaseUrlCase{"https://b.c/v1?u=a@b.c", carries("https://b.c/v1?u=…", "query string `?u=…`")},
        BaseUrlCase{"https://api.example.com:99999", not_a_url("https://api.example.com:99999", "invalid port number")},
        BaseUrlCase{"http://host:8o", not_a_url("http://host:8o", "invalid port number")},
        BaseUrlCase{"https://1.2.3.256", not_a_url("https://1.2.3.256", "invalid IPv4 address")},
        BaseUrlCase{"http://[::g]:1", not_a_url("http://[::g]:1", "invalid IPv6 address")},
        BaseUrlCase{"https://exa mple.com", not_a_url("https://exa mple.com", "invalid domain character")},
        BaseUrlCase{"https://api.example.com/v1?", carries("https://api.example.com/v1?", "query string `?`")},
        BaseUrlCase{"https://api.example.com/v1?key=a b",
                    carries("https://api.example.com/v1?key=…", "query string `?key=…`")},
        BaseUrlCase{"https://api.example.com/v1#", carries("https://api.example.com/v1#", "fragment `#`")},
        BaseUrlCase{"https://api.example.com/v1#top", carries("https://api.example.com/v1#…", "fragment `#…`")}),
    test::numbered([](const BaseUrlCase& c) { return c.base_url; }));

// A roster file's rules, run on what loaded from it.
std::string file_rules(const std::string& providers_yaml) {
  // Wraps the YAML as the single document my.yaml, loads it, then runs the file rules on the
  // result.
  std::string text = "providers:\n" + providers_yaml;
  RosterDocument doc{"my.yaml", text};
  auto loaded = load_roster(std::span<const RosterDocument>(&doc, 1));
  // The `load: ` prefix keeps a loader failure from matching an expected rule message, so a case
  // that never reached the rules shows up as a mismatch.
  if (!loaded) return "load: " + loaded.error();
  auto checked = check_roster_file(*loaded->registry, "my.yaml");
  return checked ? std::string() : checked.error();
}

// A model body with exactly one surface, enough to pass every model rule.
const std::string kChat = "{supported_apis: [{api: openai_compat_chat_completions}]}";

// Each case is built so that the rule expected to fire is not the only one that could, so the
// expected message shows which rule runs first.
TEST(RosterFileRules, EachRuleInItsOrder) {
  struct Case {
    std::string providers;
    std::string error;
  };
  // An empty `providers:` reads as an empty map and is refused first. The missing-models check
  // runs over every provider before any base_url, so `a` with base_url `x/` loses to `b` having no
  // models. Within each provider, in name order, base_url precedes env_api_key, so a's empty key
  // is reported before b's query string. Model checks follow per key in key order: `a/m` reports
  // its duplicate surface before `a/z`'s empty list. The final case shows `auth: none` with no key
  // variable passing.
  const Case cases[] = {
      {"", "my.yaml: providers: the registry names no providers"},
      {"  b: {base_url: 'http://b', models: {}}\n  a: {base_url: 'x'}\n",
       "my.yaml: `a`: this provider registers no models, so nothing can route to it. Give it a model entry, or "
       "delete it."},
      // Every provider's models are checked before any base_url.
      {"  a: {base_url: 'x/', models: {a/m: " + kChat + "}}\n  b: {base_url: 'http://b'}\n",
       "my.yaml: `b`: this provider registers no models, so nothing can route to it. Give it a model entry, or "
       "delete it."},
      {"  a: {base_url: '', models: {a/m: " + kChat + "}}\n", "my.yaml: `a`: base_url is empty"},
      {"  a: {base_url: 'localhost:8080', models: {a/m: " + kChat + "}}\n",
       "my.yaml: `a`: " + scheme("localhost:8080", "localhost")},
      {"  a: {base_url: 'http://a', env_api_key: '', models: {a/m: " + kChat + "}}\n",
       "my.yaml: `a`: env_api_key is empty; omit the field entirely if this provider has no key variable yet"},
      // base_url before the key variable, provider by provider in name order.
      {"  b: {base_url: 'http://b?', models: {b/m: " + kChat + "}}\n  a: {base_url: 'http://a', env_api_key: '', "
       "models: {a/m: " + kChat + "}}\n",
       "my.yaml: `a`: env_api_key is empty; omit the field entirely if this provider has no key variable yet"},
      {"  a: {base_url: 'http://a', models: {a/m: {supported_apis: [{api: anthropic_messages}], model: ''}}}\n",
       "my.yaml: `a/m`: model is empty; omit the field to ship the key's own last segment"},
      {"  a: {base_url: 'http://a', models: {a/m: {supported_apis: []}}}\n",
       "my.yaml: `a/m`: supported_apis is empty, so nothing could ever route to this model; name a surface it "
       "serves, or delete the entry"},
      {"  a: {base_url: 'http://a', models: {a/z: {supported_apis: []}, a/m: {supported_apis: [{api: "
       "openai_compat_chat_completions}, {api: openai_compat_responses}, {api: openai_compat_chat_completions}]}}}\n",
       "my.yaml: `a/m`: `OpenAiCompatChatCompletions` is listed twice"},
      {"  a: {base_url: 'http://a', auth: none, models: {a/m: " + kChat + "}}\n", ""},
  };
  // Streams the provider YAML on failure so the failing case can be identified.
  for (const Case& c : cases) EXPECT_EQ(file_rules(c.providers), c.error) << c.providers;
}

}  // namespace
}  // namespace norvane::registry
