/*
 * Checks the text writer against the reader. format_f64 must match fixed strings, and each string
 * must parse back to the identical double with the same sign. append_quoted is checked for every
 * single byte and at every offset of strings up to 41 bytes long. Whole values are written
 * compactly in stored order, and reading then writing must give the same text a second time.
 * ObjectWriter decides for each member whether a comma goes first and closes the brace on close,
 * while the json_put_* helpers edit an Object in place.
 */
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "json/put.hpp"
#include "json/reader.hpp"
#include "support/case_names.hpp"

namespace norvane::json {
namespace {

using namespace std::string_literals;

// One expected rendering: a double and the exact text format_f64 must give for it.
struct F64Case {
  double value;
  std::string text;
};

// Makes gtest print the expected text for a failing case instead of the struct's raw bytes.
void PrintTo(const F64Case& c, std::ostream* os) { *os << c.text; }

// Each F64Case listed in the instantiation below runs as its own test.
class WriterF64Test : public ::testing::TestWithParam<F64Case> {};

// Shortest round-trip digits laid out in plain form for exponents -5..15 and in exponent form otherwise.
TEST_P(WriterF64Test, WritesTheLibraryForm) {
  const F64Case& c = GetParam();
  EXPECT_EQ(format_f64(c.value), c.text);
  // The text reads back as the same double.
  auto back = parse(c.text);
  ASSERT_TRUE(back.ok()) << back.error().display();
  // The trailing ".0" in forms such as 1500.0 matters here: the reader turns 1 into an integer and
  // 1.0 into a float, so without it this kind check would fail.
  ASSERT_EQ(back->kind(), Value::Kind::F64);
  EXPECT_EQ(back->as_f64(), c.value);
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked on its own; only this line
  // tells the "-0.0" case apart.
  EXPECT_EQ(std::signbit(back->as_f64()), std::signbit(c.value));
}

// The cases sit on both sides of each layout bound. 0.00001 (exponent -5) stays plain while 1e-6
// switches to exponent form. 1e15 stays plain while 1e16 becomes 1e+16. 0.1 + 0.2 shows that the
// shortest round-trip digits are printed, not a fixed precision.
INSTANTIATE_TEST_SUITE_P(
    Forms, WriterF64Test,
    ::testing::Values(F64Case{0.0, "0.0"}, F64Case{-0.0, "-0.0"}, F64Case{1.0, "1.0"}, F64Case{-1.0, "-1.0"},
                      F64Case{1500.0, "1500.0"}, F64Case{3.25, "3.25"}, F64Case{-3.25, "-3.25"},
                      F64Case{0.00025, "0.00025"}, F64Case{1e16, "1e+16"}, F64Case{1.5e-7, "1.5e-7"},
                      F64Case{2.5e300, "2.5e+300"}, F64Case{0.1, "0.1"}, F64Case{1e-6, "1e-6"},
                      F64Case{0.00001, "0.00001"}, F64Case{0.000012345, "0.000012345"},
                      F64Case{1e15, "1000000000000000.0"}, F64Case{1.5e15, "1500000000000000.0"},
                      F64Case{1234567890123456.7, "1234567890123456.8"}, F64Case{9.999999999999998e15, "9999999999999998.0"},
                      F64Case{12345678901234567890.0, "1.2345678901234567e+19"},
                      F64Case{123.456, "123.456"}, F64Case{100.0, "100.0"}, F64Case{1e100, "1e+100"},
                      F64Case{-1.25e-100, "-1.25e-100"}, F64Case{0.3, "0.3"},
                      F64Case{0.1 + 0.2, "0.30000000000000004"},
                      F64Case{5e-324, "5e-324"}, F64Case{std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
                      F64Case{std::numeric_limits<double>::min(), "2.2250738585072014e-308"}),
    test::numbered([](const F64Case& c) { return test::number_words(c.text); }));

// Infinities and NaN have no JSON number form, so they become the literal null, as Value
// construction also treats them.
TEST(WriterF64Test, NonFiniteIsNull) {
  for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(format_f64(d), "null");
  }
}

TEST(WriterTextTest, EscapesExactlyTheRequiredBytes) {
  for (int c = 0; c < 256; ++c) {
    std::string expected;
    switch (c) {
      case '"': expected = "\\\""; break;
      case '\\': expected = "\\\\"; break;
      case 0x08: expected = "\\b"; break;
      case 0x09: expected = "\\t"; break;
      case 0x0A: expected = "\\n"; break;
      case 0x0C: expected = "\\f"; break;
      case 0x0D: expected = "\\r"; break;
      default: {
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          expected = buf;
        } else {
          expected = std::string(1, static_cast<char>(c));
        }
      }
    }
    std::string out;
    append_quoted(out, std::string(1, static_cast<char>(c)));
    EXPECT_EQ(out, "\"" + expected + "\"") << c;
  }
  // Runs of safe bytes around the escapes are copied whole, whatever their length.
  std::string long_run(100, 'x');
  std::string out;
  // '/', DEL and the two bytes of a UTF-8 sequence must pass through unescaped between two escaped
  // bytes.
  append_quoted(out, long_run + "\t/\x7f" + "\xc3\xa9" + long_run + "\x01");
  EXPECT_EQ(out, "\"" + long_run + "\\t/\x7f\xc3\xa9" + long_run + "\\u0001\"");
}

// The scan for bytes to escape goes by blocks of sixteen, then eight, then one: an escape is found wherever
// it falls, in strings of every length around those block sizes.
TEST(WriterTextTest, EscapesAreFoundAtEveryOffset) {
  const std::pair<char, std::string> specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"},
                                                   {'\x1f', "\\u001f"}, {'\0', "\\u0000"}};
  // Lengths 1 to 41 cross the 8 and 16 byte block sizes and several of their multiples. That way a
  // special byte lands in a full block, in a short tail, and at each position inside them.
  for (std::size_t length = 1; length <= 41; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const auto& [raw, escaped] : specials) {
        // Filler bytes right next to the specials' values, and high bytes, must not be taken for specials.
        static constexpr std::string_view kFiller = " !#[]\x7f\x80\xff\xc3";
        std::string s;
        for (std::size_t i = 0; i < length; ++i) s.push_back(kFiller[i % kFiller.size()]);
        // The expected text is built from the filler before the special is written in, so the
        // escape stands in for exactly the one byte at position at.
        std::string expected = "\"" + s.substr(0, at) + escaped + s.substr(at + 1) + "\"";
        s[at] = raw;
        std::string out;
        append_quoted(out, s);
        ASSERT_EQ(out, expected) << "length " << length << " at " << at;
      }
    }
  }
}

// Members come out in insertion order, not sorted ("z" before "a"), with no spaces. The extreme
// 64-bit integers are written in full, and 1.0 keeps its fraction so it stays a float.
TEST(WriterTextTest, ValuesAreCompactInStoredOrder) {
  Object inner;
  inner.put("z", Value(1));
  inner.put("a", Value(Array{}));
  Object outer;
  outer.put("s", Value("tab\there\n\x01\xc3\xa9"));
  outer.put("n", Value());
  outer.put("t", Value(true));
  outer.put("f", Value(false));
  outer.put("u", Value(std::numeric_limits<std::uint64_t>::max()));
  outer.put("i", Value(std::numeric_limits<std::int64_t>::min()));
  outer.put("d", Value(1.0));
  outer.put("o", Value(inner));
  outer.put("e", Value(Object{}));
  outer.put("a", Value(Array{Value(1), Value(1.0), Value(-2), Value("x"), Value(Array{})}));
  EXPECT_EQ(to_string(Value(outer)),
            "{\"s\":\"tab\\there\\n\\u0001\xc3\xa9\",\"n\":null,\"t\":true,\"f\":false,"
            "\"u\":18446744073709551615,\"i\":-9223372036854775808,\"d\":1.0,\"o\":{\"z\":1,\"a\":[]},"
            "\"e\":{},\"a\":[1,1.0,-2,\"x\",[]]}");
}

// The first text mixes in white space, the \/ escape, -0 (read as a float and written -0.0), and
// an integer one past the u64 maximum. That integer is read as a double and written as
// 1.8446744073709552e+19. The second text is already in written form and must come back byte for
// byte.
TEST(WriterTextTest, ReadAndWriteBackIsStable) {
  const std::string texts[] = {
      R"( { "a" : [ 1 , 1.0 , 1e2 , -0 , 18446744073709551616 ] , "b" : "\u00e9\/\u0001" } )",
      R"([null,true,false,{},[],"",0.1,-5])",
  };
  const std::string written[] = {
      "{\"a\":[1,1.0,100.0,-0.0,1.8446744073709552e+19],\"b\":\"\xc3\xa9/\\u0001\"}",
      R"([null,true,false,{},[],"",0.1,-5])",
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto v = parse(texts[i]);
    ASSERT_TRUE(v.ok()) << v.error().display();
    std::string once = to_string(*v);
    EXPECT_EQ(once, written[i]);
    auto again = parse(once);
    ASSERT_TRUE(again.ok());
    // Writing settles after one pass: the reparsed value equals the first one and writes the same
    // text again.
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_string(*again), once);
  }
}

// ---- member writers for text ----------------------------------------------------------------------------

TEST(WriterMembersTest, EachMemberWriterAppendsSeparatorKeyAndValue) {
  std::string out;
  // Given an empty string, the writer writes the opening brace itself, as the expected output
  // shows.
  ObjectWriter w(out);
  json_write_string(w, "s", "a\tb\x01\xc3\xa9");
  json_write_opt_string(w, "os", std::string("x"));
  // An empty optional writes null instead of leaving the member out, and the quote inside the key
  // is escaped like any other string.
  json_write_opt_string(w, "o\"n", std::nullopt);
  w.close();
  EXPECT_EQ(out, "{\"s\":\"a\\tb\\u0001\xc3\xa9\",\"os\":\"x\",\"o\\\"n\":null}");
}

TEST(WriterMembersTest, ContinuesAnObjectTheCallerOpened) {
  std::string out = "{\"type\":\"t\"";
  // true says the caller has already written a member, so the first member written here is
  // preceded by a comma, and the opening brace is left to the caller.
  ObjectWriter w(out, true);
  json_write_string(w, "n", "1");
  w.close();
  EXPECT_EQ(out, R"({"type":"t","n":"1"})");

  std::string empty = "{";
  // With false and only the caller's brace in the string, the first member gets no comma.
  ObjectWriter first(empty, false);
  json_write_string(first, "n", "1");
  first.close();
  EXPECT_EQ(empty, R"({"n":"1"})");
}

// ---- json_put_* -------------------------------------------------------------------------------------------

struct PutCase {
  const char* name;
  // Applies one json_put_* helper, with a fixed value, to the given key.
  void (*put)(Object&, std::string_view key);
  // The compact JSON text that value is expected to be written as.
  std::string value_text;
};

// Each member, given key "a" (present: replaced in place) and key "c" (appended), on {"a":1,"b":2}.
TEST(JsonPutTest, ReplacesInPlaceOrAppends) {
  const PutCase cases[] = {
      {"string", [](Object& o, std::string_view k) { json_put_string(o, k, "x"); }, R"("x")"},
      {"bool", [](Object& o, std::string_view k) { json_put_bool(o, k, false); }, "false"},
  };
  for (const PutCase& c : cases) {
    // Each helper works on a fresh parse of the same object, so the replace and append checks
    // don't see each other's changes.
    Object replaced = parse(R"({"a":1,"b":2})")->as_object();
    c.put(replaced, "a");
    // Key "a" keeps its first position and only its value changes.
    EXPECT_EQ(to_string(Value(replaced)), "{\"a\":" + c.value_text + ",\"b\":2}") << c.name;
    Object appended = parse(R"({"a":1,"b":2})")->as_object();
    c.put(appended, "c");
    // A key that was not present goes to the end.
    EXPECT_EQ(to_string(Value(appended)), "{\"a\":1,\"b\":2,\"c\":" + c.value_text + "}") << c.name;
  }
}

}  // namespace
}  // namespace norvane::json
