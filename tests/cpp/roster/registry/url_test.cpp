/*
 * Checks Url::parse against a table of inputs, each paired with the text it serialises back to or
 * the error it refuses with. A separate test checks that a query or fragment that was never
 * written differs from an empty one. Each table row fixes both outcomes through one string
 * comparison.
 */
#include "roster/registry/url.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/case_names.hpp"
#include "support/url_text.hpp"

namespace norvane::registry {
namespace {

// One table row: the raw text given to Url::parse, and the exact string the test expects back.
struct UrlCase {
  std::string input;
  std::string href;  // the URL written out again, or "error: ..." for a refusal
};

// GoogleTest calls this to print a failing parameter. Only the quoted input is printed, which
// keeps messages short, and the quotes show where leading or trailing whitespace begins and ends,
// as in the tab-and-space case.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << '\'' << c.input << '\''; }

class UrlParseTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlParseTest, ParsesAndSerializes) {
  auto url = Url::parse(GetParam().input);
  // Success and failure reduce to one comparable string. A row that expects an error therefore
  // fails with the URL's serialisation when parsing succeeds, and a row that expects a URL fails
  // with the error text when parsing is refused.
  EXPECT_EQ(url ? testing::url_text(*url) : "error: " + url.error(), GetParam().href);
}

// test::numbered names each case by its 0-based index plus a slug of the input, so names stay
// unique when slugs collide. For example, the two web+demo rows both slug to web_demo_not_a_host
// and become 24_web_demo_not_a_host and 25_web_demo_not_a_host, while the empty input becomes
// plain 26.
INSTANTIATE_TEST_SUITE_P(
    Cases, UrlParseTest,
    ::testing::Values(
        UrlCase{"https://api.openai.com/v1", "https://api.openai.com/v1"},
        UrlCase{"HTTPS://API.Example.COM:443/V1", "https://api.example.com/V1"},
        UrlCase{"http://example.com:8080", "http://example.com:8080/"},
        UrlCase{"http://example.com:", "http://example.com/"},
        UrlCase{"\t http://exa\nmple.com/a \x01", "http://example.com/a"},
        UrlCase{"http:example.com/x", "http://example.com/x"},
        UrlCase{"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
        UrlCase{"http://h/a/./b/../c/%2e%2E/d", "http://h/a/d"},
        UrlCase{"http://h/a b\"<>`{}", "http://h/a%20b%22%3C%3E%60%7B%7D"},
        UrlCase{"http://h/p?q=a b'#f g`", "http://h/p?q=a%20b%27#f%20g%60"},
        UrlCase{"http://h/p?#", "http://h/p?#"},
        UrlCase{"http://us er:p@ss@h/", "http://us%20er:p%40ss@h/"},
        UrlCase{"http://0x7f.1/", "http://127.0.0.1/"},
        UrlCase{"http://127.1/", "http://127.0.0.1/"},
        UrlCase{"http://4294967295/", "http://255.255.255.255/"},
        UrlCase{"http://%41.com/", "http://a.com/"},
        UrlCase{"http://[0:0:0:0:0:0:0:1]:80/", "http://[::1]/"},
        UrlCase{"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
        UrlCase{"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
        UrlCase{"localhost:8080", "localhost:8080"},
        UrlCase{"mailto:Some One@example.com", "mailto:Some One@example.com"},
        UrlCase{"foo://Host:1/a", "foo://Host:1/a"},
        UrlCase{"file:///etc/hosts", "file:///etc/hosts"},
        UrlCase{"file://localhost/x", "file:///x"},
        // A path that starts with an empty segment and no host: "/." keeps it from reading back as a host.
        UrlCase{"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
        UrlCase{"web+demo:/..//not-a-host/", "web+demo:/.//not-a-host/"},
        UrlCase{"", "error: relative URL without a base"},
        UrlCase{"/v1", "error: relative URL without a base"},
        UrlCase{"1http://x", "error: relative URL without a base"},
        UrlCase{"http://", "error: empty host"},
        UrlCase{"http://:80/", "error: empty host"},
        UrlCase{"http://h:65536/", "error: invalid port number"},
        UrlCase{"http://h:-1/", "error: invalid port number"},
        UrlCase{"http://256.0.0.1/", "error: invalid IPv4 address"},
        UrlCase{"http://1.2.3.4.5/", "error: invalid IPv4 address"},
        UrlCase{"http://4294967296/", "error: invalid IPv4 address"},
        UrlCase{"http://[1::2::3]/", "error: invalid IPv6 address"},
        UrlCase{"http://[1:2:3:4:5:6:7]/", "error: invalid IPv6 address"},
        UrlCase{"http://[::1/", "error: invalid IPv6 address"},
        UrlCase{"http://a<b/", "error: invalid domain character"},
        UrlCase{"http://a%25b/", "error: invalid domain character"},
        UrlCase{"http://b\xC3\xBC" "cher.de/", "error: invalid international domain name"}),
    test::numbered([](const UrlCase& c) { return c.input; }));

// Checks the parsed fields rather than the serialised text. A query or fragment that was never
// written is an empty optional, while a bare '?' or '#' is an engaged empty string.
TEST(UrlParse, ExposesQueryAndFragmentPresence) {
  auto bare = Url::parse("https://h/v1");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  // Both markers are present with nothing after them, so each field must be engaged and empty. The
  // host and path checks confirm that "?#" was split off after "/v1".
  auto empty = Url::parse("https://h/v1?#");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->query, "");
  EXPECT_EQ(empty->fragment, "");
  EXPECT_EQ(empty->host, "h");
  EXPECT_EQ(empty->path, "/v1");
}

}  // namespace
}  // namespace norvane::registry
