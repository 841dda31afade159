/*
 * Exercises the JSON record layer end to end: plain records, integer kinds, nested records,
 * untagged unions and `type`-tagged unions are read from text and from a parsed Value, written
 * back, and compared. Each type below is mapped to JSON by a Record, Untagged or Tagged
 * specialization. The helpers read_write and check drive both read paths, so the text reader and
 * the value reader must agree on results and messages. Failures are pinned to exact messages and
 * 1-based columns, and a failure reached through from_value must carry the same message with no
 * position.
 */
#include "json/record.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/case_names.hpp"

namespace norvane::json {
namespace {

// Made-up records that use every presence word and option of the tables.
struct Point {
  std::uint32_t x = 0;                        // required
  std::optional<std::string> label;           // optional, written as null when absent
  Tristate<double> weight;                    // absent / null / value
  bool visible = true;                        // defaulted
  std::optional<Value> meta;                  // optional: null reads as absent
  std::optional<Value> raw;                   // optional: null is kept as a value
  std::vector<std::string> tags;              // defaulted
  std::string id;                             // required, declared after optional fields
  // Receives undeclared keys, each at its first position with its last value, and is written after
  // the declared fields; it is not listed in Record<Point>::fields.
  Object extra;
};

struct Counter {
  std::uint64_t n = 0;
  // Absent or null reads leave this empty, and an empty value is left out on write, so
  // `"small":null` writes back as `{"n":0}`.
  std::optional<std::uint8_t> small;
  Object extra;
};

struct Shape {
  std::string name;
  std::vector<Point> points;
  // null reads as absent and is omitted on write; a non-object fails with `expected struct Point`
  // after the Point record's name.
  std::optional<Point> origin;
  Object extra;
};

struct TextPart {
  std::string text;
  Object extra;
};

// Untagged, no raw fallback: a string or a list of parts.
struct Content {
  // Alternatives are tried in declaration order, so a JSON string picks index 0 and any array,
  // even an empty one, index 1.
  std::variant<std::string, std::vector<TextPart>> value;
};

struct FunctionSpec {
  std::string name;
  std::optional<std::string> description;
  Object extra;
};

// Untagged, ending with a raw fallback: never fails to match.
struct ToolSpec {
  // An object that lacks `name` or has a non-string one fails FunctionSpec and falls through to
  // the raw Value, which keeps the input as written, including `1.0`.
  std::variant<FunctionSpec, Value> value;
};

struct Message {
  std::string role;
  Content content;
  std::optional<std::vector<ToolSpec>> tools;
  Object extra;
};

struct TextBlock {
  std::string text;
  Object extra;
};

struct ImageBlock {
  std::string url;
  std::optional<std::uint32_t> width;
  Object extra;
};

// Tagged by `type`; the last alternative keeps an undeclared tag whole.
struct Block {
  // The tags `text` and `image` choose TextBlock and ImageBlock; any other string tag, including
  // an empty or differently cased one, lands in Value with `type` left where it stood.
  std::variant<TextBlock, ImageBlock, Value> value;
};

}  // namespace

template <>
struct Record<Point> {
  static constexpr std::string_view name = "Point";
  // The list order is the write order: declared keys come out as x, label, weight, visible, meta,
  // raw, tags, id whatever order the input used, and `name` is what type failures report as
  // `expected struct Point`.
  static constexpr auto fields = json::fields(
      field<"x">(&Point::x), field<"label">(&Point::label, write_null_when_absent), field<"weight">(&Point::weight),
      field<"visible">(&Point::visible, defaulted), field<"meta">(&Point::meta),
      field<"raw">(&Point::raw, null_is_value), field<"tags">(&Point::tags, defaulted), field<"id">(&Point::id));
};
template <>
struct Record<Counter> {
  static constexpr std::string_view name = "Counter";
  static constexpr auto fields = json::fields(field<"n">(&Counter::n), field<"small">(&Counter::small));
};
template <>
struct Record<Shape> {
  static constexpr std::string_view name = "Shape";
  static constexpr auto fields = json::fields(field<"name">(&Shape::name), field<"points">(&Shape::points, defaulted),
                                              field<"origin">(&Shape::origin));
};
template <>
struct Record<TextPart> {
  static constexpr std::string_view name = "TextPart";
  static constexpr auto fields = json::fields(field<"text">(&TextPart::text));
};
template <>
struct Untagged<Content> {
  // This name appears in the no-match message `data did not match any variant of untagged enum
  // Content`.
  static constexpr std::string_view name = "Content";
};
template <>
struct Record<FunctionSpec> {
  static constexpr std::string_view name = "FunctionSpec";
  static constexpr auto fields =
      json::fields(field<"name">(&FunctionSpec::name), field<"description">(&FunctionSpec::description));
};
template <>
struct Untagged<ToolSpec> {
  static constexpr std::string_view name = "ToolSpec";
};
template <>
struct Record<Message> {
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = json::fields(field<"role">(&Message::role), field<"content">(&Message::content),
                                              field<"tools">(&Message::tools));
};
template <>
struct Record<TextBlock> {
  static constexpr std::string_view name = "TextBlock";
  static constexpr auto fields = json::fields(field<"text">(&TextBlock::text));
};
template <>
struct Record<ImageBlock> {
  static constexpr std::string_view name = "ImageBlock";
  // width is a u32, so `-1` fails as a value out of range rather than as a wrong type.
  static constexpr auto fields =
      json::fields(field<"url">(&ImageBlock::url), field<"width">(&ImageBlock::width));
};
template <>
struct Tagged<Block> {
  // Only these two strings select a record; the tag must match exactly and case-sensitively.
  static constexpr std::array<std::string_view, 2> tags = {"text", "image"};
};

namespace {

// Reads from text and from the parsed value and checks that both writers agree; returns the text written.
template <class T>
std::string read_write(std::string_view text) {
  // Text path first; on failure the empty return also makes the caller's comparison fail, on top
  // of the recorded failure.
  auto from_text = read<T>(text);
  if (!from_text.ok()) {
    ADD_FAILURE() << text << ": " << from_text.error().display();
    return "";
  }
  std::string written = write(*from_text);
  // The direct text writer and the route through a Value must produce identical text, including
  // key order and number forms such as `1.0`.
  EXPECT_EQ(to_string(to_value(*from_text)), written) << text;

  auto value = parse(text);
  EXPECT_TRUE(value.ok());
  // Second path: the same text parsed to a Value and converted, which must write the same text as
  // the first path.
  auto from_val = from_value<T>(*value);
  EXPECT_TRUE(from_val.ok()) << text << ": " << from_val.error().display();
  if (from_val.ok()) {
    EXPECT_EQ(write(*from_val), written) << text;
  }
  return written;
}

struct Outcome {
  std::string text;
  std::string expected;  // the written text, or the failure message
  std::size_t column = 0;  // 0: the read succeeds
};

// Lets gtest name a parameter by its input text rather than a byte dump.
void PrintTo(const Outcome& c, std::ostream* os) { *os << c.text; }

// Checks a read from text (with the position) and, unless the input is not valid JSON or the failure is only
// observable in text, the same failure from the parsed value (without a position).
template <class T>
void check(const Outcome& c, bool text_only_failure = false) {
  if (c.column == 0) {
    EXPECT_EQ(read_write<T>(c.text), c.expected);
    return;
  }
  auto r = read<T>(c.text);
  // The streamed write(*r) runs only when the assertion fails, that is when r does hold a value.
  ASSERT_FALSE(r.ok()) << c.text << " gave " << write(*r);
  EXPECT_EQ(r.error().message, c.expected) << c.text;
  EXPECT_EQ(r.error().line, 1u) << c.text;
  EXPECT_EQ(r.error().column, c.column) << c.text;
  auto value = parse(c.text);
  // Invalid JSON has no Value to convert, and text-only failures such as repeated keys disappear
  // once parsing keeps one key per name.
  if (!value.ok() || text_only_failure) return;
  auto v = from_value<T>(*value);
  ASSERT_FALSE(v.ok()) << c.text;
  EXPECT_EQ(v.error().message, c.expected) << c.text;
  // from_value has no source text, so display() is the bare message without the ` at line L column
  // C` suffix.
  EXPECT_FALSE(v.error().has_position);
  EXPECT_EQ(v.error().display(), c.expected);
}

class PointTest : public ::testing::TestWithParam<Outcome> {};
TEST_P(PointTest, ReadsAndWrites) { check<Point>(GetParam()); }

// Columns follow a pattern: scalar failures point at the value's last character (`-1` in `{"x":-1`
// ends at column 7), arrays and objects at their opening character (column 6 in `{"x":[1]}`), and
// missing fields at the record's closing brace.
INSTANTIATE_TEST_SUITE_P(
    Presence, PointTest,
    ::testing::Values(
        // Absent fields: the optional label is written as null, weight/meta/raw left out, defaults written.
        Outcome{R"({"x":1,"id":"a"})", R"({"x":1,"label":null,"visible":true,"tags":[],"id":"a"})"},
        // Null: optional reads as absent, Tristate keeps null, null_is_value keeps a null value.
        Outcome{R"({"x":1,"id":"a","label":null,"weight":null,"meta":null,"raw":null})",
                R"({"x":1,"label":null,"weight":null,"visible":true,"raw":null,"tags":[],"id":"a"})"},
        Outcome{R"({"id":"","tags":["t","u"],"raw":[null],"meta":{"b":1,"a":[]},"visible":false,"label":"l",)"
                R"("weight":1,"x":4294967295})",
                R"({"x":4294967295,"label":"l","weight":1.0,"visible":false,"meta":{"b":1,"a":[]},"raw":[null],)"
                R"("tags":["t","u"],"id":""})"},
        // f64 fields read integers as floats and write the library's form.
        Outcome{R"({"x":0,"id":"a","weight":0.000001})",
                R"({"x":0,"label":null,"weight":1e-6,"visible":true,"tags":[],"id":"a"})"},
        Outcome{R"({"x":0,"id":"a","weight":1e16})",
                R"({"x":0,"label":null,"weight":1e+16,"visible":true,"tags":[],"id":"a"})"},
        Outcome{R"({"x":0,"id":"a","weight":0.00001})",
                R"({"x":0,"label":null,"weight":0.00001,"visible":true,"tags":[],"id":"a"})"},
        Outcome{R"({"x":0,"id":"a","weight":-0})",
                R"({"x":0,"label":null,"weight":-0.0,"visible":true,"tags":[],"id":"a"})"},
        // Undeclared keys: first place, last value, numbers keep their classification.
        Outcome{R"({"a":1,"x":2,"b":2.0,"id":"i","a":{"q":1,"q":-3},"c":null})",
                R"({"x":2,"label":null,"visible":true,"tags":[],"id":"i","a":{"q":-3},"b":2.0,"c":null})"},
        // Keys compare after unescaping and case-sensitively.
        Outcome{R"({"\u0078":5,"i\u0064":"a","X":6,"ID":"b"})",
                R"({"x":5,"label":null,"visible":true,"tags":[],"id":"a","X":6,"ID":"b"})"},
        // Failures.
        Outcome{R"({})", "missing field `x`", 2},
        Outcome{R"({"id":"a"})", "missing field `x`", 10},
        Outcome{R"({"x":1,"label":"l"})", "missing field `id`", 19},
        Outcome{R"({"label":"l"})", "missing field `x`", 13},
        Outcome{R"({"x":4294967296,"id":"a"})", "invalid value: integer `4294967296`, expected u32", 15},
        Outcome{R"({"x":-1,"id":"a"})", "invalid value: integer `-1`, expected u32", 7},
        Outcome{R"({"x":-9223372036854775808})", "invalid value: integer `-9223372036854775808`, expected u32", 25},
        Outcome{R"({"x":1.0,"id":"a"})", "invalid type: floating point `1.0`, expected u32", 8},
        Outcome{R"({"x":1e2})", "invalid type: floating point `100.0`, expected u32", 8},
        Outcome{R"({"x":-0})", "invalid type: floating point `-0.0`, expected u32", 7},
        Outcome{R"({"x":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e+19`, expected u32", 25},
        Outcome{R"({"x":"5"})", "invalid type: string \"5\", expected u32", 8},
        Outcome{R"({"x":"a\"b\n\u0001"})", "invalid type: string \"a\\\"b\\n\\u0001\", expected u32", 19},
        Outcome{R"({"x":true})", "invalid type: boolean `true`, expected u32", 9},
        Outcome{R"({"x":null})", "invalid type: null, expected u32", 9},
        Outcome{R"({"x":[1]})", "invalid type: sequence, expected u32", 6},
        Outcome{R"({"x":{"a":1}})", "invalid type: map, expected u32", 6},
        Outcome{R"({"x":1,"id":null})", "invalid type: null, expected a string", 16},
        Outcome{R"({"x":1,"id":"a","visible":null})", "invalid type: null, expected a boolean", 30},
        Outcome{R"({"x":1,"id":"a","visible":"yes"})", "invalid type: string \"yes\", expected a boolean", 31},
        Outcome{R"({"x":1,"id":"a","tags":null})", "invalid type: null, expected a sequence", 27},
        Outcome{R"({"x":1,"id":"a","tags":"t"})", "invalid type: string \"t\", expected a sequence", 26},
        Outcome{R"({"x":1,"id":"a","tags":["a",1]})", "invalid type: integer `1`, expected a string", 29},
        Outcome{R"({"x":1,"id":"a","weight":"w"})", "invalid type: string \"w\", expected f64", 28},
        Outcome{R"({"x":1,"id":"a","weight":false})", "invalid type: boolean `false`, expected f64", 30},
        Outcome{R"({"x":1,"id":"a","label":5})", "invalid type: integer `5`, expected a string", 25},
        // The first failing member in input order is reported, before any missing field.
        Outcome{R"({"id":5,"x":"y"})", "invalid type: integer `5`, expected a string", 7},
        Outcome{R"([1])", "invalid type: sequence, expected struct Point", 1},
        Outcome{R"("p")", "invalid type: string \"p\", expected struct Point", 3},
        Outcome{R"(null)", "invalid type: null, expected struct Point", 4},
        Outcome{R"(2.5)", "invalid type: floating point `2.5`, expected struct Point", 3}),
    test::numbered([](const Outcome& c) { return c.text; }));

// Failures that only text can show: syntax inside a record, and declared keys given twice.
TEST(PointTest, TextOnlyFailures) {
  const Outcome cases[] = {
      {R"({"x":1,"x":2,"id":"a"})", "duplicate field `x`", 11},
      {R"({"label":null,"x":1,"label":"l"})", "duplicate field `label`", 28},
      {R"({"weight":null,"weight":null})", "duplicate field `weight`", 24},
      {R"({"x":1,"\u0078":2})", "duplicate field `x`", 16},
      {R"({"x":1,"id":"a","more":[1,}})", "expected value", 27},
      {R"({"x":1,"id":"a",})", "trailing comma", 17},
      {R"({"x":1,"id":"a"} x)", "trailing characters", 18},
      {R"({"x":1,"id":"a")", "EOF while parsing an object", 15},
      {R"({"x":1e400,"id":"a"})", "number out of range", 10},
      {R"({"x":tru})", "expected ident", 9},
      {R"({"x":})", "expected value", 6},
      {"", "EOF while parsing a value", 0},
  };
  for (const Outcome& c : cases) {
    auto r = read<Point>(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().message, c.expected) << c.text;
    EXPECT_EQ(r.error().column, c.column) << c.text;
  }
}

TEST(PointTest, MissingFieldPointsAtTheClosingBraceAcrossLines) {
  auto r = read<Point>("{\n  \"x\": 1,\n  \"label\": \"l\"\n }");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "missing field `id` at line 4 column 2");
}

TEST(PointTest, TristateSurvivesAllThreeStates) {
  Point p;
  p.x = 3;
  p.id = "i";
  // An absent Tristate is not written, so it reads back absent; a null one writes `"weight":null`
  // and reads back null through both paths.
  EXPECT_TRUE(read<Point>(write(p))->weight.is_absent());
  p.weight.set_null();
  EXPECT_TRUE(read<Point>(write(p))->weight.is_null());
  EXPECT_TRUE(from_value<Point>(to_value(p))->weight.is_null());
  p.weight = 2.5;
  EXPECT_EQ(*read<Point>(write(p))->weight, 2.5);
}

TEST(PointTest, ExtraRepeatingADeclaredKeyIsWrittenTwiceAsTextAndReplacesInAValue) {
  Point p;
  p.x = 1;
  p.id = "a";
  p.extra.put("x", Value(9));
  p.extra.put("z", Value(true));
  // The text writer emits the declared x and then the extra x, while the Value keeps x at its
  // first position with the extra's 9, the same first-place, last-value rule used for undeclared
  // input keys.
  EXPECT_EQ(write(p), R"({"x":1,"label":null,"visible":true,"tags":[],"id":"a","x":9,"z":true})");
  EXPECT_EQ(to_string(to_value(p)), R"({"x":9,"label":null,"visible":true,"tags":[],"id":"a","z":true})");
}

TEST(PointTest, HundredThousandUndeclaredKeysLandInExtra) {
  constexpr std::size_t kKeys = 100000;
  std::string text = R"({"x":1,"id":"a")";
  for (std::size_t i = 0; i < kKeys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  // Each even key is repeated with null, so the count stays at kKeys while k0 becomes null and odd
  // keys such as k1 keep their numbers.
  for (std::size_t i = 0; i < kKeys; i += 2) text += ",\"k" + std::to_string(i) + "\":null";
  text += "}";
  auto p = read<Point>(text);
  ASSERT_TRUE(p.ok()) << p.error().display();
  ASSERT_EQ(p->extra.size(), kKeys);
  EXPECT_EQ(p->extra[0].key, "k0");
  EXPECT_TRUE(p->extra[0].value.is_null());
  EXPECT_EQ(p->extra[1].value, Value(1));
  EXPECT_EQ(p->extra[kKeys - 1].key, "k" + std::to_string(kKeys - 1));
}

// ---- integer kinds ------------------------------------------------------------------------------------------

class CounterTest : public ::testing::TestWithParam<Outcome> {};
TEST_P(CounterTest, ReadsAndWrites) { check<Counter>(GetParam()); }

// Above the u64 maximum a number reads as a float (2^64 shows as 1.8446744073709552e+19), and `-0`
// and `1e2` are floats too, so they fail as types; 256 is an integer beyond u8 and fails as a
// value.
INSTANTIATE_TEST_SUITE_P(
    Ranges, CounterTest,
    ::testing::Values(
        Outcome{R"({"n":18446744073709551615,"small":255})", R"({"n":18446744073709551615,"small":255})"},
        Outcome{R"({"n":0,"small":null})", R"({"n":0})"},
        Outcome{R"({"n":18446744073709551616})",
                "invalid type: floating point `1.8446744073709552e+19`, expected u64", 25},
        Outcome{R"({"n":-1})", "invalid value: integer `-1`, expected u64", 7},
        Outcome{R"({"n":1e2})", "invalid type: floating point `100.0`, expected u64", 8},
        Outcome{R"({"n":-0})", "invalid type: floating point `-0.0`, expected u64", 7},
        Outcome{R"({"n":"1"})", "invalid type: string \"1\", expected u64", 8},
        Outcome{R"({"n":1,"small":256})", "invalid value: integer `256`, expected u8", 18}),
    test::numbered([](const Outcome& c) { return c.text; }));

// ---- nesting ----------------------------------------------------------------------------------------------

TEST(ShapeTest, NestedRecordsKeepTheirOwnExtraAndFailWhole) {
  // The inner record keeps its own undeclared `q` with the last `z`, and `"origin":null` reads as
  // absent and is dropped on write.
  EXPECT_EQ(read_write<Shape>(R"({"points":[{"id":"p","x":1,"q":{"z":1,"z":2}}],"name":"s","origin":null})"),
            R"({"name":"s","points":[{"x":1,"label":null,"visible":true,"tags":[],"id":"p","q":{"z":2}}]})");

  auto bad = read<Shape>(R"({"name":"s","points":[{"x":1,"id":"a"},{"x":1}]})");
  ASSERT_FALSE(bad.ok());
  // The second point `{"x":1}` spans columns 40 to 46; the failure is at its closing brace, and
  // the whole Shape fails rather than keeping the first point.
  EXPECT_EQ(bad.error().display(), "missing field `id` at line 1 column 46");

  auto wrong_kind = from_value<Shape>(*parse(R"({"name":"s","origin":[]})"));
  ASSERT_FALSE(wrong_kind.ok());
  EXPECT_EQ(wrong_kind.error().display(), "invalid type: sequence, expected struct Point");
}

TEST(ShapeTest, RecordsCountTowardsTheNestingLimit) {
  // 126 arrays around an object: the object is level 127, an array inside it level 128.
  std::string ok = std::string(126, '[') + R"({"name":"s"})" + std::string(126, ']');
  // The empty array after `k` opens at column 126 + 17, the 128th level, which is where the reader
  // stops.
  std::string deep = std::string(126, '[') + R"({"name":"s","k":[]})" + std::string(126, ']');
  using Nest = std::vector<Value>;
  EXPECT_TRUE(read<Nest>(ok).ok());
  auto v = read<Nest>(deep);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
  EXPECT_EQ(v.error().column, 126u + 17);
}

// ---- untagged unions ----------------------------------------------------------------------------------------

TEST(UntaggedTest, FirstMatchingVariantWins) {
  struct Case {
    std::string text;
    std::size_t index;
    std::string written;
  };
  // Each row gives the input, the variant index it must select, and the text both writers must
  // produce.
  const Case cases[] = {
      {R"("hi")", 0, R"("hi")"},
      {R"([])", 1, R"([])"},
      {R"([{"text":"a","k":1},{"text":"b"}])", 1, R"([{"text":"a","k":1},{"text":"b"}])"},
  };
  for (const Case& c : cases) {
    auto r = read<Content>(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->value.index(), c.index) << c.text;
    EXPECT_EQ(write(*r), c.written);
    EXPECT_EQ(to_string(to_value(*r)), c.written);
    auto v = from_value<Content>(*parse(c.text));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(write(*v), c.written);
  }
}

TEST(UntaggedTest, NoMatchingVariantGivesTheUnionsMessageOnly) {
  // Union failures point at the end of the whole value: `[{"text":"a"}, {"text":1}]` is 26
  // characters and reports column 26, not the bad part, and the part's own message is not shown.
  const Outcome cases[] = {
      {R"(5)", "data did not match any variant of untagged enum Content", 1},
      {R"(null)", "data did not match any variant of untagged enum Content", 4},
      {R"({"text":"a"})", "data did not match any variant of untagged enum Content", 12},
      // Nearly right: one bad part, the part's own message is dropped.
      {R"([{"text":"a"}, {"text":1}])", "data did not match any variant of untagged enum Content", 26},
      {R"([{"text":"a"}, {}])", "data did not match any variant of untagged enum Content", 18},
  };
  for (const Outcome& c : cases) check<Content>(c);
}

TEST(UntaggedTest, SyntaxFailuresSurfaceBeforeAnyVariantIsTried) {
  // The 10000-bracket input stops at column 128, where the 128th level would open, with the syntax
  // message rather than the union's.
  const Outcome cases[] = {
      {R"([{"text":"a"})", "EOF while parsing a list", 13},
      {R"([{"text":"a\q"}])", "invalid escape", 13},
      {R"(["a",])", "trailing comma", 6},
      {std::string(10000, '['), "recursion limit exceeded", 128},
  };
  for (const Outcome& c : cases) check<Content>(c);
}

TEST(UntaggedTest, DeclaredKeyTwiceFailsTheVariantWhenReadFromText) {
  // From text the repeated key fails TextPart, so no variant matches; a parsed value has one key, last value.
  std::string text = R"([{"text":"a","text":"b"}])";
  // Passing true skips the Value path in check, which the lines below cover with the opposite
  // result.
  check<Content>({text, "data did not match any variant of untagged enum Content", 25}, true);
  auto v = from_value<Content>(*parse(text));
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(write(*v), R"([{"text":"b"}])");
}

TEST(UntaggedTest, InsideARecordThePositionIsAfterTheUnionsValue) {
  auto m = read<Message>(R"({"role":"u","content":5,"tools":[]})");
  ASSERT_FALSE(m.ok());
  // Column 23 is the `5` itself, the end of the content value, rather than the end of the Message.
  EXPECT_EQ(m.error().display(), "data did not match any variant of untagged enum Content at line 1 column 23");
}

TEST(UntaggedTest, RawFallbackAcceptsEverything) {
  struct Case {
    std::string text;
    std::size_t index;
    std::string written;
  };
  // The first row drops `description:null` because the optional reads as absent; the others fail
  // FunctionSpec (non-string or missing `name`, or not an object) and keep the raw input.
  const Case cases[] = {
      {R"({"name":"f","description":null,"k":[1]})", 0, R"({"name":"f","k":[1]})"},
      {R"({"name":5,"k":1.0})", 1, R"({"name":5,"k":1.0})"},
      {R"({"description":"d"})", 1, R"({"description":"d"})"},
      {R"(7)", 1, "7"},
      {R"(null)", 1, "null"},
  };
  for (const Case& c : cases) {
    std::string text = R"({"role":"u","content":"c","tools":[)" + c.text + "]}";
    auto m = read<Message>(text);
    ASSERT_TRUE(m.ok()) << text << ": " << m.error().display();
    ASSERT_EQ(m->tools->size(), 1u);
    EXPECT_EQ((*m->tools)[0].value.index(), c.index) << c.text;
    std::string expected = R"({"role":"u","content":"c","tools":[)" + c.written + "]}";
    EXPECT_EQ(write(*m), expected);
    EXPECT_EQ(to_string(to_value(*m)), expected);
    auto v = from_value<Message>(*parse(text));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(write(*v), expected);
  }
  // A syntax failure is still a failure.
  auto broken = read<ToolSpec>(R"({"name":"f",})");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "trailing comma");
}

// ---- tagged unions ----------------------------------------------------------------------------------------

class BlockTest : public ::testing::TestWithParam<Outcome> {};
TEST_P(BlockTest, Dispatches) { check<Block>(GetParam()); }

// Failures inside a chosen record point at the object's closing brace, not at the bad member: in
// `{"type":"image","url":5}` the 5 is at column 23 but the reported column is 24. Non-object input
// reports `missing field` at the end of the value.
INSTANTIATE_TEST_SUITE_P(
    TypeTag, BlockTest,
    ::testing::Values(
        Outcome{R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
        Outcome{R"({"type":"image","url":"u","width":3})", R"({"type":"image","url":"u","width":3})"},
        // `type` leaves by swap removal: the last member takes its place.
        Outcome{R"({"type":"text","k1":1,"text":"t","k2":2})", R"({"type":"text","text":"t","k2":2,"k1":1})"},
        Outcome{R"({"k1":1,"text":"t","k2":2,"type":"text"})", R"({"type":"text","text":"t","k1":1,"k2":2})"},
        // Unknown, empty or differently cased tags keep the whole object, `type` where it stood.
        Outcome{R"({"k1":1,"type":"custom","z":[]})", R"({"k1":1,"type":"custom","z":[]})"},
        Outcome{R"({"type":""})", R"({"type":""})"},
        Outcome{R"({"text":"x","type":"Text"})", R"({"text":"x","type":"Text"})"},
        Outcome{R"(null)", "missing field `type`", 4},
        Outcome{R"("text")", "missing field `type`", 6},
        Outcome{R"(5)", "missing field `type`", 1},
        Outcome{R"(true)", "missing field `type`", 4},
        Outcome{R"([{"type":"text"}])", "missing field `type`", 17},
        Outcome{R"({})", "missing field `type`", 2},
        Outcome{R"({"text":"a"})", "missing field `type`", 12},
        Outcome{R"({"type":5})", "`type` must be a string naming the variant, found 5", 10},
        Outcome{R"({"type":null})", "`type` must be a string naming the variant, found null", 13},
        Outcome{R"({"type":true})", "`type` must be a string naming the variant, found true", 13},
        Outcome{R"({"type":[1, "a"]})", "`type` must be a string naming the variant, found [1,\"a\"]", 17},
        Outcome{R"({"type": {"a" : 1.5}})", "`type` must be a string naming the variant, found {\"a\":1.5}", 21},
        // A declared tag whose record fails does not fall back.
        Outcome{R"({"type":"image","url":5})", "invalid type: integer `5`, expected a string", 24},
        Outcome{R"({"type":"image"})", "missing field `url`", 16},
        Outcome{R"({"type":"image","url":"u","width":-1})", "invalid value: integer `-1`, expected u32", 37}),
    test::numbered([](const Outcome& c) { return c.text; }));

TEST(BlockTest, ListsOfBlocksFailAtTheBlockThatFails) {
  // The second block `{"type":"text"}` runs from column 29 to 43, so the failure names its closing
  // brace and the list fails as a whole.
  auto r = read<std::vector<Block>>(R"([{"type":"text","text":"a"},{"type":"text"}])");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().display(), "missing field `text` at line 1 column 43");
  // An unknown tag `x` is not a failure: the block falls back to Value and writes back unchanged.
  auto ok = read<std::vector<Block>>(R"([{"type":"text","text":"a"},{"type":"x"}])");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(write(*ok), R"([{"type":"text","text":"a"},{"type":"x"}])");
}

}  // namespace
}  // namespace norvane::json
