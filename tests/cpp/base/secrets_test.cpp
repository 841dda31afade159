#include "base/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace norvane::secrets {
namespace {

std::string marked(const Patterns& patterns, std::string text) {
  patterns.redact(text);
  return text;
}

TEST(Patterns, ReplaceEveryOccurrenceAndOverlapsOnce) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"none held", {}, "anything", "anything"},
      {"twice", {"Pw7q"}, "a Pw7q b Pw7q", "a [REDACTED] b [REDACTED]"},
      {"adjacent, each its own", {"Pw7q"}, "Pw7qPw7q", "[REDACTED][REDACTED]"},
      {"a prefix is not the pattern", {"Pw7qx"}, "Pw7q Pw7", "Pw7q Pw7"},
      {"overlapping occurrences of two", {"abcd", "cdef"}, "xabcdefx", "x[REDACTED]x"},
      {"one inside another", {"abcdef", "cd"}, "abcdef cd", "[REDACTED] [REDACTED]"},
      {"a longer one ending later swallows one before", {"bc", "abcde"}, "abcde", "[REDACTED]"},
      {"a failure link back into a pattern", {"aab"}, "aaab", "a[REDACTED]"},
      {"many of one family", {"ab", "abab", "bab"}, "ababab", "[REDACTED]"},
      {"bytes above 0x7F and NUL", {std::string("\xff\x00p", 3)}, std::string("x\xff\x00p", 4), "x[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(Patterns(c.patterns), c.text), c.expected) << c.name;
}

// Against the plain way, on random texts over a small alphabet where patterns overlap often: every byte that some
// occurrence covers goes, and each run of overlapping occurrences is one marker.
TEST(Patterns, AgreeWithASearchForEachPatternAtEachPlace) {
  std::mt19937 random(12345);
  const auto word = [&](std::size_t most) {
    std::string s(1 + random() % most, 'a');
    for (char& c : s) c = static_cast<char>('a' + random() % 3);
    return s;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> patterns;
    for (int i = 0, n = 1 + static_cast<int>(random() % 5); i < n; ++i) patterns.push_back(word(5));
    const std::string text = word(60);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t end = 1; end <= text.size(); ++end) {
      std::size_t longest = 0;
      for (const auto& p : patterns)
        if (p.size() <= end && text.compare(end - p.size(), p.size(), p) == 0) longest = std::max(longest, p.size());
      if (!longest) continue;
      std::size_t begin = end - longest;
      while (!runs.empty() && runs.back().second > begin) {
        begin = std::min(begin, runs.back().first);
        runs.pop_back();
      }
      runs.emplace_back(begin, end);
    }
    std::string expected;
    std::size_t kept = 0;
    for (const auto& [begin, end] : runs) {
      expected += text.substr(kept, begin - kept) + std::string(kRedactedMarker);
      kept = end;
    }
    expected += text.substr(kept);
    ASSERT_EQ(marked(Patterns(patterns), text), expected) << text;
  }
}

TEST(Forms, OfASecretAndOfAUserInfo) {
  const auto has = [](const std::vector<std::string>& forms, const std::string& form) {
    return std::find(forms.begin(), forms.end(), form) != forms.end();
  };
  const auto key = forms_of("sk-a/b \"c\"");
  for (const char* form : {"sk-a/b \"c\"", "sk-a%2Fb%20%22c%22", "sk-a%2fb%20%22c%22", R"(sk-a/b \"c\")",
                           R"(sk-a\/b \"c\")"})
    EXPECT_TRUE(has(key, form)) << form;
  EXPECT_EQ(forms_of("plain-key-123"), std::vector<std::string>{"plain-key-123"}) << "every form the same";
  EXPECT_TRUE(forms_of("abc").empty()) << "shorter than the least redacted";

  // A password written encoded in a URL is sent decoded: both, and the Basic header's base64 of both pairs.
  const auto userinfo = forms_of_userinfo("alice:Pw7q%2Fx");
  for (const char* form : {"Pw7q%2Fx", "Pw7q/x", "YWxpY2U6UHc3cSUyRng=", "YWxpY2U6UHc3cSUyRng", "YWxpY2U6UHc3cS94"})
    EXPECT_TRUE(has(userinfo, form)) << form;
  EXPECT_FALSE(has(userinfo, "alice")) << "a user name is no secret";
  const auto short_password = forms_of_userinfo("bob:pw");
  EXPECT_EQ(short_password, (std::vector<std::string>{"Ym9iOnB3"})) << "only the Basic form of a short password";
  EXPECT_TRUE(forms_of_userinfo("alice").empty());
  EXPECT_TRUE(forms_of_userinfo("alice:").empty());
}

// A secret is redacted from texts while a hold on it lives, and only then.
TEST(Hold, RedactsWhileHeld) {
  const std::string secret = "Zq9-held-secret-1";
  EXPECT_EQ(redacted("a " + secret), "a " + secret);
  {
    Hold first = hold(secret);
    Hold copy = first;
    {
      Hold second = hold(secret);
      EXPECT_EQ(redacted("a " + secret), "a [REDACTED]");
    }
    EXPECT_EQ(redacted("a " + secret), "a [REDACTED]") << "still held by the first hold";
  }
  EXPECT_EQ(redacted("a " + secret), "a " + secret) << "no hold is left";
}

// Each way a held secret can come back in a text, and the texts that merely look like they hold one.
TEST(Hold, EveryFormOfAHeldSecretGoesAndNothingElse) {
  const std::string key = "sk-live-Q7x/9+k=";
  const std::string password = "Pw7q:x@y";
  const Hold held[] = {hold(key), hold_userinfo("alice:Pw7q%3Ax%40y"), hold("ya29.token-of-a-source")};
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  const std::vector<Case> echoes = {
      {"a key as is", "your key is " + key + ".", "your key is [REDACTED]."},
      {"a key percent-encoded", "?key=sk-live-Q7x%2F9%2Bk%3D&x", "?key=[REDACTED]&x"},
      {"a key JSON-escaped", R"({"k":"sk-live-Q7x\/9+k="})", R"({"k":"[REDACTED]"})"},
      {"a key in a found text", "invalid type: string \"your key is " + key + "\", expected u32",
       "invalid type: string \"your key is [REDACTED]\", expected u32"},
      {"a password as written", "pw Pw7q%3Ax%40y", "pw [REDACTED]"},
      {"a password decoded", "pw " + password, "pw [REDACTED]"},
      {"a Basic header", "Authorization: Basic YWxpY2U6UHc3cTp4QHk=", "Authorization: Basic [REDACTED]"},
      {"a bearer token", "Authorization: Bearer ya29.token-of-a-source", "Authorization: Bearer [REDACTED]"},
      {"a token endpoint's words", "invalid_grant: refresh_token ya29.token-of-a-source",
       "invalid_grant: refresh_token [REDACTED]"},
  };
  for (const auto& c : echoes) EXPECT_EQ(redacted(c.text), c.expected) << c.name;

  const std::vector<std::string> ordinary = {
      "POST https://us-east5-aiplatform.googleapis.com/v1/projects/p/locations/l/publishers/anthropic/models/"
      "claude-3-5-sonnet@20240620:rawPredict returned 404",
      "user:bob@example.com may not set the 'user' field",
      "quota window resets at 10:30@UTC; retry after '10' minutes",
      "write to mailto:ops@example.com or see https://status.example.com/x?q=a@b.c",
      "image img:1.2@sha256:0123abcd not found",
      R"(all candidates exhausted for the ["p/a:b@c.d", "p/ollama:llama3@q4"] chain (2 attempted))",
      "invalid model string 'https://h/models/claude@20241022:rawPredict': no registered model spec",
      "could not read /etc/ssl/user:pw@corp.pem: no such file",
      R"({"k":"a:b@c","b":1})",
      "base_url `https://b.c?u=a@b.c` carries a query string `?u=a@b.c`",
      "alice:Pw7q@h is a different password",
  };
  for (const auto& text : ordinary) EXPECT_EQ(redacted(text), text);
}

}  // namespace
}  // namespace norvane::secrets
