#include "base/userinfo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

// The shapes a URL with user-info takes inside the texts errors and events quote, and texts that merely hold an
// `@`. (The HTTP client's own cases are in http/runtime/http_client_test.cpp.)
TEST(WithoutUserinfo, LeavesOutEveryShapeOfUserInfoAndNothingElse) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      // Quoted whole: the URL runs to the closing quote, so a space or tab in it hides nothing.
      {"double quotes, a space in the user name", R"(base_url "http://us er:Pw7@127.0.0.1/v1" holds a space)",
       R"(base_url "http://127.0.0.1/v1" holds a space)"},
      {"backticks, a space in the password", "`http://u:Base Pw7@h/v1` is not", "`http://h/v1` is not"},
      {"a tab in the password", "'http://u:Pw\t7@h/v1'", "'http://h/v1'"},
      {"an opening quote never closed", "'http://u:Pw7@h and then", "'http://h and then"},
      {"escaped quotes of a JSON body", R"({"error":"bad proxy \"http://u:Pw7@127.0.0.1:3128\""})",
       R"({"error":"bad proxy \"http://127.0.0.1:3128\""})"},
      {"angle brackets, IPv6", "<socks5h://u:Pw7@[::1]:1080>", "<socks5h://[::1]:1080>"},
      {"a proxy in free text", "via http://u:Pw7@127.0.0.1:3128: refused", "via http://127.0.0.1:3128: refused"},
      {"percent-encoded user-info", "http://us%40er:p%3A%2Fw7@127.0.0.1:3128", "http://127.0.0.1:3128"},
      // A URL inside another one is a URL of its own.
      {"a scheme written twice", "write `http://ftp://user:Pw7@h/v1` if", "write `http://ftp://h/v1` if"},
      {"a whole URL percent-encoded in a query", "go to http://h/r?next=https%3A%2F%2Fu%3APw7%40x.example%2Fp",
       "go to http://h/r?next=https%3A%2F%2Fx.example%2Fp"},
      {"percent-encoded in lower case", "http%3a%2f%2fu%3aPw7%40h", "http%3a%2f%2fh"},
      // A quoted URL runs to its closing quote, but not past the next URL; a quote that never closes leaves it
      // to end with its word.
      {"a quote closing past the next URL", "'http://a@h x@y http://c@k'", "'http://y http://k'"},
      {"a quote never closed before the next URL", "'http://a@h x@y http://c@k", "'http://h x@y http://k"},
      {"several URLs and a word", "http://a:1@h, https://b:2@k and c:3@m.example", "http://h, https://k and m.example"},
      // Without a scheme, `name:password@host`.
      {"scheme-less in backticks", "base_url `user:Pw7@127.0.0.1:18080/v1` is", "base_url `127.0.0.1:18080/v1` is"},
      {"scheme-less after a name", "proxy=alice:Pw7@proxy.local:3128 refused", "proxy.local:3128 refused"},
      {"scheme-less, an @ in the password", "u:p@w7@h.example", "h.example"},
      {"scheme-less, an IPv6 host", "u:Pw7@[::1]:8080", "[::1]:8080"},
      // A user name or password quoted again on its own (a user name read as a scheme).
      {"the user name quoted as a scheme", "base_url `u:Pw7@h/v1` has scheme `u`, and",
       "base_url `h/v1` has scheme ``, and"},
      {"the password quoted again", "'http://bob:Pw7@h' (password 'Pw7')", "'http://h' (password '')"},
      {"the whole user-info quoted again", "http://u:Pw7@h ('u:Pw7')", "http://h ('')"},
      {"the user name unquoted stays", "http://bob:Pw7@h for bob", "http://h for bob"},
      {"every kind of quote", R"("http://u:Pw7@h" user <u>, password 'Pw7', "Pw7" and `Pw7`)",
       R"("http://h" user <>, password '', "" and ``)"},
      {"a quote closing one word opens the next", "http://u:Pw7@h 'Pw7'Pw7'", "http://h '''"},
      {"a `<` inside angle brackets", "http://u:Pw7@h <a <u>>", "http://h <a <>>"},
      {"angle brackets the wrong way round", "http://u:Pw7@h >u> <u< <a>u>", "http://h >u> <u< <a>u>"},
      {"quoted with more, or on one side only", "http://u:Pw7@h 'Pw7 x' 'xPw7' Pw7' <u",
       "http://h 'Pw7 x' 'xPw7' Pw7' <u"},
      // Texts that merely hold an `@`.
      {"an e-mail-like model name", "invalid model string 'fake/alice@example.com': no registered model spec",
       "invalid model string 'fake/alice@example.com': no registered model spec"},
      {"a version after @", "vertex/claude-3-5-sonnet@20240620", "vertex/claude-3-5-sonnet@20240620"},
      {"an address after a colon", "contact support@example.com: quota left 10:30",
       "contact support@example.com: quota left 10:30"},
      {"an @ standing alone", "ratio 1:2 @ noon", "ratio 1:2 @ noon"},
      {"an encoded @ in a path", "GET /a%40b:c failed", "GET /a%40b:c failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_userinfo(c.text), c.expected) << c.name;
}

// A text holding a shape many times loses the user-info of each, not only of the first few.
TEST(WithoutUserinfo, EveryRepeatOfAShapeLosesItsUserInfo) {
  struct Case {
    const char* unit;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"a:b@c ", "c "},
      {"see http://h/x?q=a@b ", "see http://b "},
      {"'http://u:Pw7@h' 'Pw7' ", "'http://h' '' "},
      {"<h://u:p@x>", "<h://x>"},
      {"h%3A%2F%2Fu%3Ap%40x ", "h%3A%2F%2Fx "},
  };
  constexpr int kRepeats = 1000;
  for (const auto& c : cases) {
    std::string text, expected;
    for (int i = 0; i < kRepeats; ++i) {
      text += c.unit;
      expected += c.expected;
    }
    EXPECT_EQ(without_userinfo(text), expected) << c.unit;
  }
}

// User-info the caller knows of goes wherever it stands, each time it stands there.
TEST(WithoutUserinfo, EveryKnownUserInfoGoesEachTime) {
  EXPECT_EQ(without_userinfo("a u:S1 b u:S1u:S1 c S2 d", {"u:S1", "S2"}), "a  b  c  d");
  EXPECT_EQ(without_userinfo("no secret here", {"u:S1", ""}), "no secret here");
}

}  // namespace
}  // namespace norvane
