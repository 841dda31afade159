#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace norvane::json {
namespace {

using namespace std::string_literals;

struct PrefixCase {
  std::string text;
  std::size_t valid;  // the offset of the first byte that does not start a valid sequence
};

// Runs longer than eight bytes go through the word-at-a-time path, shorter ones through the byte loop.
TEST(Utf8Test, ValidPrefixStopsAtTheFirstBadSequence) {
  const std::string ascii(19, 'a');
  const PrefixCase cases[] = {
      {"", 0},
      {ascii, 19},
      {"\0\x7f"s, 2},
      {"\xc2\x80\xdf\xbf", 4},                  // two-byte edges
      {"\xe0\xa0\x80\xef\xbf\xbf", 6},          // three-byte edges
      {"\xed\x9f\xbf", 3},                      // just below the surrogates
      {"\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", 8},  // four-byte edges
      {ascii + "\xc3\xa9" + ascii, 40},
      {ascii + "\x80", 19},
      {"ab\xc0\x80", 2},          // overlong
      {"ab\xc1\xbf", 2},          // overlong
      {"ab\xe0\x9f\xbf", 2},      // overlong
      {"ab\xf0\x8f\xbf\xbf", 2},  // overlong
      {"ab\xed\xa0\x80", 2},      // surrogate
      {"ab\xed\xbf\xbf", 2},      // surrogate
      {"ab\xf4\x90\x80\x80", 2},  // above U+10FFFF
      {"ab\xf5\x80\x80\x80", 2},
      {"ab\xfe", 2},
      {"ab\xc3", 2},              // truncated at the end
      {"ab\xe2\x82", 2},
      {"ab\xf0\x9f\x98", 2},
      {"ab\xe2\x41\x82", 2},      // continuation byte missing
      {ascii + "\xf0\x9f\x98\x80" + ascii + "\xe2\x28\xa1", 42},
  };
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(utf8_valid_prefix(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(is_valid_utf8(c.text), c.valid == c.text.size()) << testing::PrintToString(c.text);
  }
}

// The first bad sequence, described the way the stream reader reports it, and the text with each bad
// sequence replaced.
TEST(Utf8Test, ErrorDescribesTheFirstBadSequence) {
  struct Case {
    std::string text;
    const char* message;  // nullptr: valid
    std::string lossy;
  };
  const Case cases[] = {
      {"ab", nullptr, "ab"},
      {"\xC3\xA9", nullptr, "\xC3\xA9"},
      {"a\xC0" "b", "invalid utf-8 sequence of 1 bytes from index 1", "a\uFFFDb"},
      {"\xC0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD"},  // overlong: each byte on its own
      {"\xE0\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", "\uFFFDx"},
      {"ok\xF0\x9F\x98\x80\xFF", "invalid utf-8 sequence of 1 bytes from index 6", "ok\U0001F600\uFFFD"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0", "\uFFFD"},
      {"x\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1", "x\uFFFD"},
  };
  for (const Case& c : cases) {
    auto error = utf8_error(c.text);
    if (!c.message) {
      EXPECT_FALSE(error) << testing::PrintToString(c.text);
    } else {
      ASSERT_TRUE(error) << testing::PrintToString(c.text);
      EXPECT_EQ(error->message(), c.message) << testing::PrintToString(c.text);
    }
    EXPECT_EQ(utf8_lossy(c.text), c.lossy) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, DecodeGivesTheCodePoint) {
  const std::pair<std::string, char32_t> cases[] = {
      {"A", U'A'}, {"\u00E9", U'\u00E9'}, {"\u20AC", U'\u20AC'}, {"\U0001F600", U'\U0001F600'}, {"\U0010FFFF", 0x10FFFF}};
  for (const auto& [text, cp] : cases) {
    auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t len = utf8_sequence_length(p, p + text.size());
    ASSERT_EQ(len, text.size()) << testing::PrintToString(text);
    EXPECT_EQ(utf8_decode(p, len), cp) << testing::PrintToString(text);
  }
}

// White space is Unicode's, at either end only; a byte that starts no valid sequence ends the trim.
TEST(Utf8Test, TrimWhiteSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00A0\u3000x y\u2028\u0085", "x y"},
      {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
      {"\u2009\U0001F600\u205F", "\U0001F600"},
      {" \xC0\xA0 ", "\xC0\xA0"},          // an overlong space is not a space
      {"x \xE2\x80", "x \xE2\x80"},         // a truncated sequence at the end
  };
  for (const auto& [text, trimmed] : cases) {
    EXPECT_EQ(trim_white_space(text), trimmed) << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace norvane::json
