/*
 * Tests the JSON reader, both parse over whole texts and the Reader pull interface of peek,
 * read_string, begin_object/next_key, begin_array/next_element, read_value, skip_value and finish.
 * Parameterized suites pin every error message to a line and column, check how numbers are
 * classified as unsigned, signed or double along with their written form through to_string, and
 * check how strings decode escapes and raw UTF-8. Other tests cover the limit of 127 nesting
 * levels, reads that fail leaving no state on the thread, and repeated keys keeping their first
 * place with their last value, even across 100,000 keys.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.hpp"
#include "support/case_names.hpp"

namespace norvane::json {
namespace {

using namespace std::string_literals;

struct SyntaxCase {
  std::string text;
  std::string message;
  std::size_t line;
  std::size_t column;
};

// gtest finds this PrintTo by argument-dependent lookup and prints the quoted input instead of raw
// struct bytes.
void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << '\'' << c.text << '\''; }

class ReaderSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// Every message of the reader, at the position the caller sees: the column runs up to and including the
// offending byte, to the last byte at the end of the input, and to the last byte consumed for values judged
// whole.
TEST_P(ReaderSyntaxTest, ReportsMessageAtPosition) {
  const SyntaxCase& c = GetParam();
  // On failure the assertion prints what was parsed, since a case that parses is itself the fault.
  auto v = parse(c.text);
  ASSERT_FALSE(v.ok()) << to_string(*v);
  const ReadError& e = v.error();
  EXPECT_EQ(e.message, c.message);
  EXPECT_TRUE(e.has_position);
  EXPECT_EQ(e.line, c.line);
  EXPECT_EQ(e.column, c.column);
  // display() is the message with " at line L column C" appended, using the same numbers as the
  // fields.
  EXPECT_EQ(e.display(),
            c.message + " at line " + std::to_string(c.line) + " column " + std::to_string(c.column));
}

// Worked positions: in "[1 2]" the offending '2' is byte 4, so column 4; "fals" runs out after its
// last byte, column 4; "-01" is refused at the '1', column 3; and 400 zeros after a 1 overflow at
// the last digit, column 401.
INSTANTIATE_TEST_SUITE_P(
    Messages, ReaderSyntaxTest,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value", 1, 0},
        SyntaxCase{"  \n ", "EOF while parsing a value", 2, 1},
        SyntaxCase{"[", "EOF while parsing a list", 1, 1},
        SyntaxCase{"[1, [2]", "EOF while parsing a list", 1, 7},
        SyntaxCase{"[1,", "EOF while parsing a value", 1, 3},
        SyntaxCase{"{", "EOF while parsing an object", 1, 1},
        SyntaxCase{"{\"a\"", "EOF while parsing an object", 1, 4},
        SyntaxCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        SyntaxCase{"\"abc", "EOF while parsing a string", 1, 4},
        SyntaxCase{"\"ab\\", "EOF while parsing a string", 1, 4},
        SyntaxCase{"{\"a\" 1}", "expected `:`", 1, 6},
        SyntaxCase{"{\"a\",1}", "expected `:`", 1, 5},
        SyntaxCase{"[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{"[1}", "expected `,` or `]`", 1, 3},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        SyntaxCase{"{\"a\":1]", "expected `,` or `}`", 1, 7},
        SyntaxCase{"trux", "expected ident", 1, 4},
        SyntaxCase{"[nul1]", "expected ident", 1, 5},
        SyntaxCase{"fals", "EOF while parsing a value", 1, 4},
        SyntaxCase{"nan", "expected ident", 1, 2},
        SyntaxCase{"x", "expected value", 1, 1},
        SyntaxCase{"[}", "expected value", 1, 2},
        SyntaxCase{".5", "expected value", 1, 1},
        SyntaxCase{"+1", "expected value", 1, 1},
        SyntaxCase{"'a'", "expected value", 1, 1},
        SyntaxCase{"{1:2}", "key must be a string", 1, 2},
        SyntaxCase{"{\"a\":1,2:3}", "key must be a string", 1, 8},
        SyntaxCase{"\"\\x\"", "invalid escape", 1, 3},
        SyntaxCase{"\"\\U0041\"", "invalid escape", 1, 3},
        SyntaxCase{"\"\\u12G4\"", "invalid escape", 1, 6},
        SyntaxCase{"01", "invalid number", 1, 2},
        SyntaxCase{"-01", "invalid number", 1, 3},
        SyntaxCase{"00.5", "invalid number", 1, 2},
        SyntaxCase{"-x", "invalid number", 1, 2},
        SyntaxCase{"[-]", "invalid number", 1, 3},
        SyntaxCase{"1.x", "invalid number", 1, 3},
        SyntaxCase{"1.e5", "invalid number", 1, 3},
        SyntaxCase{"1ex", "invalid number", 1, 3},
        SyntaxCase{"[1e+]", "invalid number", 1, 5},
        SyntaxCase{"-", "EOF while parsing a value", 1, 1},
        SyntaxCase{"1.", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e", "EOF while parsing a value", 1, 2},
        SyntaxCase{"1e-", "EOF while parsing a value", 1, 3},
        SyntaxCase{"1e400", "number out of range", 1, 5},
        SyntaxCase{"[0, -1.8e308]", "number out of range", 1, 12},
        SyntaxCase{"1" + std::string(400, '0'), "number out of range", 1, 401},
        SyntaxCase{"\"\\uDC00\"", "invalid unicode code point", 1, 7},
        SyntaxCase{"\"a\x80\"", "invalid unicode code point", 1, 3},
        SyntaxCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        SyntaxCase{"\"\\uD800x\"", "lone leading surrogate in hex escape", 1, 8},
        SyntaxCase{"\"\\uD800\\n\"", "lone leading surrogate in hex escape", 1, 9},
        SyntaxCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"\"\\u12", "unexpected end of hex escape", 1, 5},
        SyntaxCase{"\"\\uD800", "unexpected end of hex escape", 1, 7},
        SyntaxCase{"\"\\uD800\\u12", "unexpected end of hex escape", 1, 11},
        SyntaxCase{"[1,]", "trailing comma", 1, 4},
        SyntaxCase{"[1, \n ]", "trailing comma", 2, 2},
        SyntaxCase{"{\"a\":1,}", "trailing comma", 1, 8},
        SyntaxCase{"1 x", "trailing characters", 1, 3},
        SyntaxCase{"{}{}", "trailing characters", 1, 3},
        SyntaxCase{"\"a\" \"b\"", "trailing characters", 1, 5},
        SyntaxCase{"1\0"s, "trailing characters", 1, 2},
        // Lines count the line feeds before the position; columns restart after each.
        SyntaxCase{"[\n1,\n  x]", "expected value", 3, 3},
        SyntaxCase{"{\r\n\"a\":\r\n tru }", "expected ident", 3, 5},
        // A line feed that is itself the offending byte has been consumed: the next line, column 0.
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        // Columns count bytes, not characters.
        SyntaxCase{"[\"\xc3\xa9\xe2\x82\xac\", x]", "expected value", 1, 11},
        SyntaxCase{std::string(127, '[') + "[", "recursion limit exceeded", 1, 128}),
    test::numbered([](const SyntaxCase& c) { return c.message; }));

// ---- numbers ----------------------------------------------------------------------------------------------

struct NumberCase {
  // The input, which the reader must accept.
  std::string text;
  // The expected value; its kind is compared on its own as well as its value.
  Value expected;
  // The written form, which also shows the classification (integers carry no ".0").
  std::string written;
};

// Printing just the number text keeps failure output short.
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.text; }

class ReaderNumberTest : public ::testing::TestWithParam<NumberCase> {};

// Checks kind, value, the sign of zero and the written form for each number text.
TEST_P(ReaderNumberTest, ClassifiesAndWritesBack) {
  const NumberCase& c = GetParam();
  auto v = parse(c.text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  EXPECT_EQ(v->kind(), c.expected.kind());
  EXPECT_EQ(*v, c.expected);
  if (v->kind() == Value::Kind::F64) {
    // signbit is compared separately because -0.0 == 0.0 is true for doubles, so equality alone
    // cannot tell the zeros apart.
    EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.expected.as_f64()));
  }
  EXPECT_EQ(to_string(*v), c.written);
}

// The unsigned and signed extremes at which integer texts stop fitting their integer kinds.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

// Worked edges: 18446744073709551615 stays unsigned, but one more becomes a double written
// 1.8446744073709552e+19. -9223372036854775808 fits the signed type, and one below it is a double.
// "-0" becomes the double -0.0, since no integer kind holds negative zero. Underflow such as
// 1e-400 gives 0.0 instead of failing.
INSTANTIATE_TEST_SUITE_P(
    RangeEdges, ReaderNumberTest,
    ::testing::Values(
        NumberCase{"0", Value(std::uint64_t{0}), "0"},
        NumberCase{"7", Value(std::uint64_t{7}), "7"},
        NumberCase{"18446744073709551615", Value(kU64Max), "18446744073709551615"},
        NumberCase{"18446744073709551616", Value(18446744073709551616.0), "1.8446744073709552e+19"},
        NumberCase{"99999999999999999999999", Value(1e23), "1e+23"},
        NumberCase{"-1", Value(std::int64_t{-1}), "-1"},
        NumberCase{"-9223372036854775808", Value(kI64Min), "-9223372036854775808"},
        NumberCase{"-9223372036854775809", Value(-9223372036854775809.0), "-9.223372036854776e+18"},
        NumberCase{"-18446744073709551615", Value(-18446744073709551615.0), "-1.8446744073709552e+19"},
        NumberCase{"-0", Value(-0.0), "-0.0"},
        NumberCase{"-0.0", Value(-0.0), "-0.0"},
        NumberCase{"0.0", Value(0.0), "0.0"},
        NumberCase{"-0e5", Value(-0.0), "-0.0"},
        NumberCase{"1.0", Value(1.0), "1.0"},
        NumberCase{"1e2", Value(100.0), "100.0"},
        NumberCase{"1E+2", Value(100.0), "100.0"},
        NumberCase{"25e-2", Value(0.25), "0.25"},
        NumberCase{"0.1", Value(0.1), "0.1"},
        NumberCase{"-2.5", Value(-2.5), "-2.5"},
        NumberCase{"1e-400", Value(0.0), "0.0"},
        NumberCase{"-1e-400", Value(-0.0), "-0.0"},
        NumberCase{"4.9e-324", Value(4.9e-324), "5e-324"},
        NumberCase{"2.2250738585072014e-308", Value(2.2250738585072014e-308), "2.2250738585072014e-308"},
        NumberCase{"1.7976931348623157e308", Value(1.7976931348623157e308), "1.7976931348623157e+308"},
        NumberCase{"0.000000000000000000000000000001e330", Value(1e300), "1e+300"},
        NumberCase{"1000000000000000000000e-21", Value(1.0), "1.0"},
        NumberCase{"1e-99999999999999999999", Value(0.0), "0.0"},
        NumberCase{"0e99999999999999999999", Value(0.0), "0.0"}),
    test::numbered([](const NumberCase& c) { return test::number_words(c.text); }));

// Overflow is an error however the number is written, with the column on the number's last byte,
// equal to the text length.
TEST(ReaderNumberTest, OverflowIsOutOfRangeWhateverTheSpelling) {
  // Covers both signs, a mantissa just above the largest double, a huge exponent, and a fraction
  // with a large exponent.
  for (std::string text : {"1e309", "-1e309", "1.8e308", "1e99999999999999999999", "123.456e400"}) {
    auto v = parse(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().message, "number out of range") << text;
    EXPECT_EQ(v.error().column, text.size()) << text;
  }
}

// ---- strings ----------------------------------------------------------------------------------------------

struct StringCase {
  // Used as the test name by test::OwnName.
  std::string name;
  // The JSON text, quotes and escapes included.
  std::string text;
  // The expected bytes after decoding.
  std::string decoded;
};

// Prints only the JSON text in failure messages.
void PrintTo(const StringCase& c, std::ostream* os) { *os << c.text; }

class ReaderStringTest : public ::testing::TestWithParam<StringCase> {};

// Concatenates piece times times; zero gives an empty string.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string s;
  for (std::size_t i = 0; i < times; ++i) s += piece;
  return s;
}

// The decoded bytes are compared exactly, so embedded NULs and multi-byte output count.
TEST_P(ReaderStringTest, Decodes) {
  auto v = parse(GetParam().text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  ASSERT_TRUE(v->is_string());
  EXPECT_EQ(v->as_string(), GetParam().decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Escapes, ReaderStringTest,
    ::testing::Values(StringCase{"Empty", R"("")", ""},
                      StringCase{"Plain", R"("plain")", "plain"},
                      StringCase{"ShortEscapes", R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
                      StringCase{"AsciiUnicodeEscape", R"("a\u0041b")", "aAb"},
                      StringCase{"NulEscape", R"("\u0000")", "\0"s},
                      StringCase{"ControlEscapes", R"("x\u0000y\u001f")", "x\0y\x1f"s},
                      StringCase{"TwoByteEitherCase", R"("\u00e9\u00E9")", "\xc3\xa9\xc3\xa9"},
                      StringCase{"ThreeByte", R"("\u20ac")", "\xe2\x82\xac"},
                      StringCase{"LargestBmp", R"("\uffff")", "\xef\xbf\xbf"},
                      StringCase{"SurrogatePair", R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
                      StringCase{"LargestSurrogatePair", R"("\uDBFF\uDFFF")", "\xf4\x8f\xbf\xbf"},
                      StringCase{"RawUtf8", "\"\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", "\x7f/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
                      // Escapes on either side of a run longer than the bulk scanner's block.
                      StringCase{"EscapesAroundBulkRun", "\"\\n" + std::string(40, 'a') + "\\t" + std::string(17, 'b') + "\"",
                                 "\n" + std::string(40, 'a') + "\t" + std::string(17, 'b')},
                      // The decoded text outgrows the first guess at its size, many times over.
                      StringCase{"DecodedOutgrowsGuess", "\"\\t" + std::string(1000, 'c') + "\\/" + std::string(3, 'd') + "\"",
                                 "\t" + std::string(1000, 'c') + "/ddd"},
                      StringCase{"ManySurrogatePairs", "\"x" + repeat("\\ud83d\\ude00\\u20ac", 200) + "\"",
                                 "x" + repeat("\xf0\x9f\x98\x80\xe2\x82\xac", 200)},
                      StringCase{"ManyEscapedQuotes", "\"" + repeat("\\\"", 500) + "\"", std::string(500, '"')}),
    test::OwnName{});

// Tries each byte 0x00–0x1F with prefixes of 0, 3 and 37.
TEST(ReaderStringTest, EveryRawControlByteIsRefusedAtItsPosition) {
  for (int c = 0; c < 0x20; ++c) {
    // Far enough in to go through the bulk scanner as well as the byte loop.
    for (std::size_t prefix : {0u, 3u, 37u}) {
      // The control byte sits at column prefix + 2 (the quote is column 1), e.g. prefix 3 puts it
      // at column 5.
      std::string text = "\"" + std::string(prefix, 'a') + static_cast<char>(c) + "\"";
      auto v = parse(text);
      ASSERT_FALSE(v.ok()) << c;
      EXPECT_EQ(v.error().message, "control character (\\u0000-\\u001F) found while parsing a string") << c;
      if (c == '\n') {
        EXPECT_EQ(v.error().line, 2u);
        EXPECT_EQ(v.error().column, 0u);
      } else {
        EXPECT_EQ(v.error().line, 1u);
        EXPECT_EQ(v.error().column, prefix + 2) << c;
      }
    }
  }
}

// Each bad sequence is reported at its lead byte, column prefix + 2, even when a later byte is the
// problem, as with "\xc3\x41".
TEST(ReaderStringTest, InvalidUtf8IsRefusedAtTheLeadByte) {
  const std::string bad[] = {
      "\x80",              // continuation byte alone
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\x80",      // overlong three-byte
      "\xed\xa0\x80",      // encoded surrogate
      "\xf0\x80\x80\x80",  // overlong four-byte
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf5\x80\x80\x80",  // no such lead byte
      "\xff",
      "\xc3",              // truncated before the quote
      "\xe2\x82",
      "\xf0\x9f\x98",
      "\xc3\x41",          // lead byte followed by ASCII
  };
  for (const std::string& seq : bad) {
    // A prefix of 20 takes each sequence through the longer run of plain bytes as well as the
    // start of the string.
    for (std::size_t prefix : {0u, 20u}) {
      std::string text = "\"" + std::string(prefix, 'a') + seq + "\"";
      auto v = parse(text);
      ASSERT_FALSE(v.ok()) << testing::PrintToString(seq);
      EXPECT_EQ(v.error().message, "invalid unicode code point") << testing::PrintToString(seq);
      EXPECT_EQ(v.error().column, prefix + 2) << testing::PrintToString(seq);
    }
  }
  // Truncated at the very end of the input: the string never closes.
  auto v = parse("\"\xe2\x82");
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "invalid unicode code point");
}

TEST(ReaderStringTest, MegabyteStringsRoundTrip) {
  std::string body;
  // Builds a string of at least 1 MiB by cycling through 38 plain characters.
  for (std::size_t i = 0; body.size() < (1u << 20); ++i) body += "abcdefghijklmnopqrstuvwxyz0123456789+/"[i % 38];
  // Adds a line feed, a quote and a tab, which JSON must escape, and a raw two-byte character that
  // it need not.
  std::string with_escapes = "\n" + body + "\xc3\xa9\"" + body + "\t";

  for (const std::string& s : {body, with_escapes}) {
    std::string text = to_string(Value(s));
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << v.error().display();
    ASSERT_TRUE(v->is_string());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two megabyte strings.
    EXPECT_TRUE(v->as_string() == s);
  }
  // An unterminated megabyte string fails at its end.
  std::string open = "\"" + body;
  auto v = parse(open);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "EOF while parsing a string");
  // The failure points at the input's last byte, so its column is the full length.
  EXPECT_EQ(v.error().column, open.size());
}

// ---- nesting ----------------------------------------------------------------------------------------------

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each level adds the 5-byte prefix {"k": and the innermost value is null, so depth 127 is 127
// levels of objects.
std::string nested_objects(std::size_t depth) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += "{\"k\":";
  s += "null";
  s += std::string(depth, '}');
  return s;
}

// Exactly 127 levels are accepted, and the compact written form round-trips byte for byte.
TEST(ReaderNestingTest, AcceptsUpTo127Levels) {
  for (const std::string& text : {nested_arrays(127), nested_objects(127)}) {
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << v.error().display();
    EXPECT_EQ(to_string(*v), text);
  }
  // Arrays and objects count alike.
  std::string mixed;
  // 63 pairs of [{ plus the inner [1] make 127 levels.
  for (int i = 0; i < 63; ++i) mixed += "[{\"k\":";
  mixed += "[1]";
  for (int i = 0; i < 63; ++i) mixed += "}]";
  EXPECT_TRUE(parse(mixed).ok());
}

// The 128th opening byte fails at once; for arrays that is column 128, and for objects the 128th
// '{' sits at 127 × 5 + 1 = 636 = 128 × 5 − 4.
TEST(ReaderNestingTest, Level128FailsWithoutDescendingFurther) {
  struct Case {
    std::string text;
    std::size_t column;
  };
  const Case cases[] = {
      {nested_arrays(128), 128},
      {nested_objects(128), 128 * 5 - 4},
      // Ten thousand levels are refused at level 128, long before the stack could run out.
      {std::string(10000, '['), 128},
      {nested_arrays(10000), 128},
      {nested_objects(10000), 128 * 5 - 4},
  };
  for (const Case& c : cases) {
    auto v = parse(c.text);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message, "recursion limit exceeded");
    EXPECT_EQ(v.error().line, 1u);
    EXPECT_EQ(v.error().column, c.column);

    // The validating scan used for unions has the same limit.
    Reader r(c.text);
    auto skipped = r.skip_value();
    ASSERT_FALSE(skipped.ok());
    EXPECT_EQ(skipped.error().message, "recursion limit exceeded");
    EXPECT_EQ(skipped.error().column, c.column);
  }
}

TEST(ReaderNestingTest, DepthIsCountedFromTheEnclosingLevel) {
  // A reader started inside an enclosing structure counts from that structure's depth.
  const std::string three = nested_arrays(3);
  const std::string four = nested_arrays(4);
  // The second argument is the starting depth: 124 plus three levels reaches 127 and passes, while
  // a fourth level fails at its '[', column 4.
  Reader deep(three, 124);
  EXPECT_TRUE(deep.read_value().ok());
  Reader too_deep(four, 124);
  auto v = too_deep.read_value();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  EXPECT_EQ(v.error().column, 4u);
}

// A read that fails deep inside containers leaves nothing behind for the next read on the same thread.
TEST(ReaderNestingTest, AFailedReadLeavesNoStateBehind) {
  // Each text breaks off inside open arrays and objects; the correct parse that follows on the
  // same thread would show any state the failed read left behind.
  for (std::string broken : {R"([1,[2,{"a":[3,{"b":4,"c":)", R"({"a":{"b":[1,2,{"c":"d"}]},"e":[5,)", R"([[[[[[x)"}) {
    ASSERT_FALSE(parse(broken).ok()) << broken;
    auto v = parse(R"({"k":[6,{"m":7}],"n":[]})");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(to_string(*v), R"({"k":[6,{"m":7}],"n":[]})");
  }
}

// ---- large objects --------------------------------------------------------------------------------------

std::string key_of(std::size_t i) { return "k" + std::to_string(i); }

// 100,000 keys, then the same keys again in reverse with new values: a quadratic lookup would take minutes.
TEST(ReaderLargeObjectTest, RepeatedKeysKeepFirstPlaceAndLastValue) {
  // The first pass writes keys k0 to k99999 with integer values, and the second writes the same
  // keys in reverse order with string values "v" plus the number.
  constexpr std::size_t kKeys = 100000;
  std::string text = "{";
  for (std::size_t i = 0; i < kKeys; ++i) text += "\"" + key_of(i) + "\":" + std::to_string(i) + ",";
  for (std::size_t i = kKeys; i-- > 0;) text += "\"" + key_of(i) + "\":\"v" + std::to_string(i) + "\",";
  // Replaces the final comma with the closing brace.
  text.back() = '}';

  auto v = parse(text);
  ASSERT_TRUE(v.ok()) << v.error().display();
  const Object& o = v->as_object();
  ASSERT_EQ(o.size(), kKeys);
  // Samples every 997th member: each sits at the place its key was first written but holds the
  // later string value.
  for (std::size_t i = 0; i < kKeys; i += 997) {
    EXPECT_EQ(o[i].key, key_of(i));
    EXPECT_EQ(o[i].value, Value("v" + std::to_string(i)));
  }
  EXPECT_EQ(o[kKeys - 1].key, key_of(kKeys - 1));
  // Lookup by key still works after all 100,000 repeats have been merged.
  ASSERT_NE(o.find("k54321"), nullptr);
  EXPECT_EQ(*o.find("k54321"), Value("v54321"));
}

TEST(ReaderLargeObjectTest, SmallRepeatedKeysKeepFirstPlaceAndLastValue) {
  // "a" stays first but takes 3, "b" ends up null, and in the nested object "x" keeps its place
  // before "y" while taking [3].
  auto v = parse(R"({"a":1,"b":2,"a":3,"c":{"x":1,"y":2,"x":[3]},"b":null})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(to_string(*v), R"({"a":3,"b":null,"c":{"x":[3],"y":2}})");
}

// The reader settles repeats as it goes, only when its key filter hits; whatever the object's size and
// wherever the repeat falls, the result is the one rule's: first place, last value (as Object's own
// constructor gives it from the same members).
TEST(ReaderLargeObjectTest, RepeatsAreFoundWhereverTheyFall) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // as written in the text, escapes and all
  };
  // Keys k0 to k(n−1), all distinct.
  auto numbered = [](std::size_t n) {
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < n; ++i) keys.push_back(key_of(i));
    return keys;
  };
  // Appends more keys to a list, by value, so each case builds its own list.
  auto with = [](std::vector<std::string> keys, std::vector<std::string> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  // Each case lists keys as written; the value of each member is its index in the list.
  const Case cases[] = {
      {"same filter bit, different keys", {"axb", "ayb", "azb"}},
      {"same filter bit, then a repeat", {"axb", "ayb", "axb"}},
      {"the empty key twice", {"", "a", ""}},
      {"a repeat written with an escape", {"a", "b", "\\u0061"}},
      {"a repeat past the cached capacity", with(numbered(8), {"k3"})},
      {"a repeat when the index takes over", with(numbered(24), {"k0"})},
      {"a repeat long after the index took over", with(numbered(40), {"k39", "k1"})},
      {"no repeat at the index's size", numbered(24)},
      {"a long key repeated", {std::string(40, 'q'), "x", std::string(40, 'q')}},
  };
  for (const Case& c : cases) {
    std::string text = "{";
    std::vector<Member> expected;
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      text += "\"" + c.keys[i] + "\":" + std::to_string(i) + ",";
      auto key = parse("\"" + c.keys[i] + "\"");
      ASSERT_TRUE(key.ok()) << c.name;
      // Value(i) takes the member's index as its value.
      expected.push_back(Member{key->as_string(), Value(i)});
    }
    text.back() = '}';
    auto v = parse(text);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error().display();
    // Object's constructor applies the first-place, last-value rule to the same members, which
    // gives the expected object.
    const Object want(std::move(expected));
    EXPECT_EQ(v->as_object(), want) << c.name << ": " << to_string(*v);
    // find must return the address of each member's own stored value, not a copy or a different
    // member's value.
    for (const Member& m : v->as_object()) EXPECT_EQ(v->as_object().find(m.key), &m.value) << c.name << " " << m.key;
  }
}

// ---- the pull interface -------------------------------------------------------------------------------------

TEST(ReaderPullTest, SkipValueReturnsTheValidatedBytes) {
  // Leading spaces are skipped, and the value's text ends before the space and comma that follow.
  Reader r(R"(  [1, {"a": "b\n"}, true] , 5)");
  auto span = r.skip_value();
  ASSERT_TRUE(span.ok());
  // The span is the raw input, so the escape "\n" is still the two characters backslash and n.
  EXPECT_EQ(*span, R"([1, {"a": "b\n"}, true])");
  // The reader stops after the value, and peek then gives the next byte past whitespace, the
  // comma.
  EXPECT_EQ(r.peek(), ',');
}

// Two strings in a row, one without escapes and one with.
TEST(ReaderPullTest, ReadStringViewsTheTextOnlyWhenEscapeFree) {
  std::string scratch;
  std::string_view text = R"("plain" "esc\"aped")";
  Reader r(text);
  ASSERT_EQ(r.peek(), '"');
  auto plain = r.read_string(scratch);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(*plain, "plain");
  // The escape-free result points into the input itself, so it lives only as long as the input
  // text.
  EXPECT_TRUE(plain->data() >= text.data() && plain->data() < text.data() + text.size());
  ASSERT_EQ(r.peek(), '"');
  auto escaped = r.read_string(scratch);
  ASSERT_TRUE(escaped.ok());
  // The escaped string needs decoding, which is why the scratch buffer is passed in; where its
  // result points is not checked.
  EXPECT_EQ(*escaped, "esc\"aped");
  // Nothing but the two strings remains, so the reader is at the end.
  EXPECT_TRUE(r.at_end());
}

TEST(ReaderPullTest, ObjectsAndArraysMemberByMember) {
  Reader r(R"({"a": [1, 2], "b\u0021": {}})");
  ASSERT_EQ(r.peek(), '{');
  ASSERT_TRUE(r.begin_object().ok());
  std::string scratch;
  std::string_view key;
  bool first = true;
  std::string seen;
  for (;;) {
    // first starts true and is never changed here, so next_key itself keeps track of whether a
    // comma is due; a false result means the closing brace was reached.
    auto more = r.next_key(first, scratch, key);
    ASSERT_TRUE(more.ok()) << more.error().display();
    if (!*more) break;
    seen += std::string(key) + "=";
    if (key == "a") {
      ASSERT_EQ(r.peek(), '[');
      ASSERT_TRUE(r.begin_array().ok());
      bool first_element = true;
      for (;;) {
        // Same pattern for arrays: a false result means the closing bracket was reached.
        auto element = r.next_element(first_element);
        ASSERT_TRUE(element.ok());
        if (!*element) break;
        auto n = r.read_value();
        ASSERT_TRUE(n.ok());
        seen += to_string(*n) + ";";
      }
    } else {
      auto rest = r.read_value();
      ASSERT_TRUE(rest.ok());
      seen += to_string(*rest);
    }
    seen += " ";
  }
  // Both keys appear in order, with the array's elements read one by one and the empty object read
  // whole.
  EXPECT_EQ(seen, "a=1;2; b!={} ");
  // Every object and array opened has been closed, so the depth is back to 0.
  EXPECT_EQ(r.depth(), 0);
  // finish succeeds because only the end of the input remains.
  EXPECT_TRUE(r.finish().ok());
}

}  // namespace
}  // namespace norvane::json
