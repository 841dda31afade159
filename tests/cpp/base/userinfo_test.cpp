#include "base/userinfo.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace norvane {
namespace {

// A URL the library writes into a text (a base_url, a redirect's target) loses its user-info, however it is
// shaped; one without user-info is written as it is.
TEST(UrlWithoutUserinfo, LeavesOutTheUserInfoOfOneUrl) {
  struct Case {
    const char* url;
    const char* userinfo;
    const char* written;
  };
  const std::vector<Case> cases = {
      {"http://alice:Pw7@127.0.0.1:8080/v1", "alice:Pw7", "http://127.0.0.1:8080/v1"},
      {"http://al ice:Pw7@127.0.0.1/v1", "al ice:Pw7", "http://127.0.0.1/v1"},
      {"http://alice:Pw\t7@h/v1", "alice:Pw\t7", "http://h/v1"},
      {"https://alice@h/v1", "alice", "https://h/v1"},
      {"http://u:p@ss@h/v1", "u:p@ss", "http://h/v1"},
      {"http://u:pa/ss@h:1", "u:pa/ss", "http://h:1"},
      {"http://us%40er:p%3A%2Fw7@[::1]:3128", "us%40er:p%3A%2Fw7", "http://[::1]:3128"},
      {"alice:Pw7@127.0.0.1:18080/v1", "alice:Pw7", "127.0.0.1:18080/v1"},
      {"socks5h://u:Pw7@h", "u:Pw7", "socks5h://h"},
      // No user-info: an `@` in the query or fragment belongs there.
      {"https://b.c?u=a@b.c", "", "https://b.c?u=a@b.c"},
      {"https://h/v1#a:b@c", "", "https://h/v1#a:b@c"},
      {"http://u:Pw7@h/x?q=a@b", "u:Pw7", "http://h/x?q=a@b"},
      {"https://api.example.com/v1", "", "https://api.example.com/v1"},
      {"", "", ""},
      {"://u:Pw7@h/v1", "u:Pw7", "://h/v1"},
      // Not a URL with user-info: written whole. An `@` with no scheme before it counts only in
      // `user:password@host`.
      {"contact support@example.com", "", "contact support@example.com"},
      {"support@example.com", "", "support@example.com"},
      {"vertex/claude-3-5-sonnet-v2@20241022", "", "vertex/claude-3-5-sonnet-v2@20241022"},
      {"model foo@bar not found", "", "model foo@bar not found"},
      {"p/ollama:llama3@q4", "", "p/ollama:llama3@q4"},
      {"alice:Pw7@", "", "alice:Pw7@"},
      {"@", "", "@"},
      {"alice:Pw7@h/v1@tail", "alice:Pw7", "h/v1@tail"},
      // A text quoting URLs: theirs goes, and nothing else.
      {"<http://u:Pw7@h/x>", "", "<http://h/x>"},
      {"<alice:Pw7@h/x>", "", "<h/x>"},
      {"contact alice:Pw7@h/v1 or support@example.com", "", "contact h/v1 or support@example.com"},
      {"see http://u:Pw7@h/x or mail support@example.com", "", "see http://h/x or mail support@example.com"},
      {"me@x http://h/x", "", "me@x http://h/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(userinfo_of(c.url), c.userinfo) << c.url;
    EXPECT_EQ(url_without_userinfo(c.url), c.written) << c.url;
  }
}

// curl's words: every URL written with a scheme loses its user-info; nothing else changes.
TEST(UrlsWithoutUserinfo, LeavesOutTheUserInfoOfEveryUrlWithAScheme) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Unsupported proxy scheme for 'socks9://user:S3CRETPW@127.0.0.1:18889'",
       "Unsupported proxy scheme for 'socks9://127.0.0.1:18889'"},
      {"via http://user:p@ss@host:3128/ and back", "via http://host:3128/ and back"},
      {"a password with a slash: http://user:pa/ss@host:1", "a password with a slash: http://host:1"},
      {"two: `https://a:b@x/` and \"http://c@y\"", "two: `https://x/` and \"http://y\""},
      {"a scheme written twice: http://ftp://u:Pw7@h/v1", "a scheme written twice: http://ftp://h/v1"},
      {"no user-info: https://host/path?q=a@b", "no user-info: https://host/path?q=a@b"},
      {"no URL at all: user:pw@host", "no URL at all: user:pw@host"},
      {"Failed to connect to 127.0.0.1 port 9: refused", "Failed to connect to 127.0.0.1 port 9: refused"},
      {"ends in ://", "ends in ://"},
      {"://u:p@h", "://u:p@h"},
      // An `@` before a URL or after its end is not its user-info.
      {"mail support@example.com via http://u:p@h/x", "mail support@example.com via http://h/x"},
      {"at <https://h/x> from alice@example.com", "at <https://h/x> from alice@example.com"},
      {"`http://h/v1` said user:pw@host", "`http://h/v1` said user:pw@host"},
  };
  for (const auto& c : cases) EXPECT_EQ(urls_without_userinfo(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace norvane
