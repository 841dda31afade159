#include "base/userinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace norvane {
namespace {

std::string filled(std::string text, const std::string& password) {
  for (auto at = text.find("{pw}"); at != std::string::npos; at = text.find("{pw}", at + password.size()))
    text.replace(at, 4, password);
  return text;
}

struct Shown {
  const char* text;
  const char* shown;
};

bool has(const std::vector<std::string_view>& found, std::string_view userinfo) {
  return std::find(found.begin(), found.end(), userinfo) != found.end();
}

// Every shape a URL with a user-info takes, with every kind of password: the password goes, and every byte that
// is not user-info, `@` or a query's value stays where it was.
TEST(WithoutUrlCredentials, LeavesOutEveryUserInfoWhateverItsShape) {
  struct Shape {
    const char* text;  // {pw} stands for the password
    const char* shown;
    const char* userinfo;  // one that userinfos_of finds
  };
  const std::vector<Shape> shapes = {
      {"http://alice:{pw}@api.example.com/v1", "http://api.example.com/v1", "alice:{pw}"},
      {"alice:{pw}@proxy.local:8080/v1", "proxy.local:8080/v1", "alice:{pw}"},
      {"//admin:{pw}@example.com/v1", "//example.com/v1", "admin:{pw}"},
      {"//:{pw}@h", "//h", ":{pw}"},
      {"http:/deploybot:{pw}@api.example.com/v1/", "http:/api.example.com/v1/", "deploybot:{pw}"},
      {"https//deploybot:{pw}@api.example.com/v1/", "https//api.example.com/v1/", "deploybot:{pw}"},
      {"http:///u:{pw}@h/v1", "http:///h/v1", "u:{pw}"},
      {"u:{pw}@", "", "u:{pw}"},
      {"u:{pw}@/", "/", "u:{pw}"},
      {"a:{pw}@c d http://u:{pw}@h/x", "c d http://h/x", "u:{pw}"},
      {"http://u:{pw}@h/x and http://v:{pw}@i/y", "http://h/x and http://i/y", "v:{pw}"},
      {"http://alice:{pw}@h/v1?key=sk-live-Q7x9&n=1#frag", "http://h/v1?key=…&n=…#…", "alice:{pw}"},
      {"<http://u:{pw}@h/x>", "<http://h/x>", "u:{pw}"},
      {"'socks5h://u:{pw}@[::1]:1080'", "'socks5h://[::1]:1080'", "u:{pw}"},
      {"http://ftp://u:{pw}@h/v1", "http://h/v1", "ftp://u:{pw}"},
      {"see http://u:{pw}@h/x or mail support@example.com", "see http://h/x or mail support@example.com",
       "u:{pw}"},
      {"contact alice:{pw}@h/v1 or support@example.com", "contact h/v1 or support@example.com", "alice:{pw}"},
      {"Unsupported proxy scheme for 'socks9://user:{pw}@127.0.0.1:18889'",
       "Unsupported proxy scheme for 'socks9://127.0.0.1:18889'", "user:{pw}"},
  };
  // Passwords that hold what ends a host elsewhere; without a scheme a password runs within its word.
  const std::vector<std::string> passwords = {"S3cretPassw0rd", "Zm9v/YmFy", "pw#x", "pw?x=1", "p@ss",
                                              "p//w",           "a:b",       "admin", "%2Fp%40"};
  for (const auto& shape : shapes) {
    for (const auto& password : passwords) {
      const std::string text = filled(shape.text, password);
      EXPECT_EQ(without_url_credentials(text), shape.shown) << text;
      EXPECT_TRUE(has(userinfos_of(text), filled(shape.userinfo, password))) << text;
    }
  }
  // With a scheme, a password runs on over blanks and quotes to its `@`.
  for (const std::string password : {"a b", "a\tb", "a 'b' c"}) {
    EXPECT_EQ(without_url_credentials(filled("http://alice:{pw}@h/v1", password)), "http://h/v1") << password;
    EXPECT_EQ(without_url_credentials(filled("see http://u:{pw}@h/x or support@example.com", password)),
              "see http://h/x or support@example.com")
        << password;
  }
}

// The table above, generated: each way of writing where the authority starts, with and without a user name, each
// password, host and query, alone and inside a sentence. Only the user-info, its `@` and the query's values go.
TEST(WithoutUrlCredentials, AGeneratedTableOfShapesKeepsEveryOtherByte) {
  const std::vector<std::string> prefixes = {"http://", "https://", "//", "http:/", "https//", "socks5h://", "HTTP:///",
                                             ""};
  const std::vector<std::string> users = {"alice", ""};
  const std::vector<std::string> passwords = {"S3cretPassw0rd", "Zm9v/YmFy", "pw#x", "pw?x=1", "p@ss", "a:b",
                                              "%2Fp%40", "pw&k=v"};
  const std::vector<std::string> rests = {"h", "proxy.local:8080/v1", "[::1]:1/v1/", "api.example.com/v1/chat"};
  const std::vector<std::pair<std::string, std::string>> queries = {{"", ""}, {"?key=sk-1", "?key=…"},
                                                                    {"#t=1&u", "#t=…&…"}};
  for (const auto& prefix : prefixes)
    for (const auto& user : users)
      for (const auto& password : passwords)
        for (const auto& rest : rests)
          for (const auto& [query, shown_query] : queries) {
            const std::string url = prefix + user + ":" + password + "@" + rest + query;
            const std::string shown = prefix + rest + shown_query;
            EXPECT_EQ(without_url_credentials(url), shown) << url;
            EXPECT_EQ(without_url_credentials("see " + url + " or mail support@example.com"),
                      "see " + shown + " or mail support@example.com")
                << url;
            EXPECT_TRUE(has(userinfos_of(url), user + ":" + password)) << url;
          }
}

// A word with `@` that is no URL with user-info keeps every byte, and so does every text without an `@`, `?`
// or `#`; a token written as a user name goes where the text is that one word.
TEST(WithoutUrlCredentials, KeepsWhatIsNoUserInfo) {
  const std::vector<Shown> cases = {
      {"contact support@example.com", "contact support@example.com"},
      {"vertex/claude-3-5-sonnet-v2@20241022", "vertex/claude-3-5-sonnet-v2@20241022"},
      {"model foo@bar not found", "model foo@bar not found"},
      {"p/ollama:llama3@q4", "p/ollama:llama3@q4"},
      {"me@x http://h/x", "me@x http://h/x"},
      {"mail support@example.com via http://h/x", "mail support@example.com via http://h/x"},
      {"at <https://h/x> from alice@example.com", "at <https://h/x> from alice@example.com"},
      {"https://aiplatform.googleapis.com/v1/models/claude-3-5-sonnet@20240620:rawPredict",
       "https://aiplatform.googleapis.com/v1/models/claude-3-5-sonnet@20240620:rawPredict"},
      {"Failed to connect to 127.0.0.1 port 9: refused", "Failed to connect to 127.0.0.1 port 9: refused"},
      {"https://api.example.com/v1", "https://api.example.com/v1"},
      {"http://@h/v1", "http://@h/v1"},
      {"@", "@"},
      {"", ""},
      {"is it? yes #1", "is it? yes #1"},
      // An `@` before and after a `?`: the last may be a query's, and what follows it that query's value.
      {"http://u:Pw7@h/x?q=a@b", "http://…"},
      {"ftp://alice:p@ss99@h/v1?key=p@ss99 and more", "ftp://… and more"},
      // One word is one URL: what precedes its `@` is its user-info.
      {"sk-live-Q7x9kZq0@api.example.com/v1", "api.example.com/v1"},
      {"support@example.com", "example.com"},
      {"ollama:llama3@q4", "q4"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_credentials(c.text), c.shown) << c.text;
}

// A query's and a fragment's values are left out, their names kept, wherever a URL is written.
TEST(WithoutUrlCredentials, LeavesOutTheValuesOfQueriesAndFragments) {
  const std::vector<Shown> cases = {
      {"https://h/v1?key=sk-1&x=&y", "https://h/v1?key=…&x=&…"},
      {"https://b.c?u=a@b.c", "https://b.c?u=…"},
      {"https://h/v1#access_token=ya29.abc", "https://h/v1#access_token=…"},
      {"https://h/v1?", "https://h/v1?"},
      {"h/v1?k=v", "h/v1?k=…"},
      {"see https://h/v1?k=v&l=w now", "see https://h/v1?k=…&l=… now"},
      {"a:b@h?k=v and more", "h?k=…"},  // a text that starts with a URL is that URL
      {"see a:b@h?k=v and more", "see h?k=… and more"},
      {"https://h/v1?key=a b&c=d", "https://h/v1?key=…&c=…"},
      {"<http://h/x?k=v w> and more", "<http://h/x?k=… w> and more"},
  };
  for (const auto& c : cases) EXPECT_EQ(without_url_credentials(c.text), c.shown) << c.text;

  EXPECT_EQ(query_without_values("a=1&b=&c"), "a=…&b=&…");
  EXPECT_EQ(query_without_values("k=v#f"), "k=…#…");
  EXPECT_EQ(query_without_values(""), "");
}

// Each reading a URL parser may make of where the user-info ends is held.
TEST(UserinfosOf, FindsEveryReading) {
  const auto found = userinfos_of("http://u:Pw7@h/x?q=a@b");
  EXPECT_EQ(found, (std::vector<std::string_view>{"u:Pw7", "u:Pw7@h/x?q=a"}));
  EXPECT_EQ(userinfos_of("metadata-Tok3n@169.254.169.254"), std::vector<std::string_view>{"metadata-Tok3n"});
  EXPECT_TRUE(userinfos_of("contact support@example.com").empty());
  EXPECT_TRUE(userinfos_of("https://h/v1").empty());
}

}  // namespace
}  // namespace norvane
