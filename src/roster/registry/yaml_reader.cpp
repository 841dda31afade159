/*
 * Reads YAML text through libyaml's event parser into a YamlDocument: a flat array of events plus
 * one arena string holding scalar texts and local tag names. Start and end events link to each
 * other, and aliases link to the anchored event, so YamlNode can step over whole subtrees by index
 * and resolve plain scalars by the core schema using the number parsers here. YamlReader walks
 * such a document with shared counters for depth, alias jumps and replayed events, and keeps a
 * path stack for error texts. load parses only the first document, then walks it once with
 * PlainReading to refuse repeated keys, deep nesting and runaway aliases, and only after that
 * reports a second document or a trailing syntax error.
 */
#include "roster/registry/yaml_reader.hpp"

#include <yaml.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/ascii.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "base/limits.hpp"
#include "roster/registry/strict.hpp"

namespace norvane::registry {

// ---- errors ---------------------------------------------------------------------------------------------------

std::string YamlError::to_string() const {
  std::string s;
  if (!path.empty()) {
    s += path;
    s += ": ";
  }
  s += message;
  if (mark && (mark->line != 0 || mark->column != 0)) {
    s += " at line ";
    s += std::to_string(std::uint64_t{mark->line} + 1);
    s += " column ";
    s += std::to_string(std::uint64_t{mark->column} + 1);
  }
  return s;
}

namespace {

std::string mark_text(YamlMark m) {
  return "line " + std::to_string(std::uint64_t{m.line} + 1) + " column " +
         std::to_string(std::uint64_t{m.column} + 1);
}

YamlMark to_mark(const yaml_mark_t& m) {
  // libyaml counts in size_t; larger values saturate at the 32-bit maximum rather than wrapping.
  constexpr std::size_t cap = std::numeric_limits<std::uint32_t>::max();
  return {static_cast<std::uint32_t>(std::min(m.line, cap)), static_cast<std::uint32_t>(std::min(m.column, cap))};
}

// libyaml's reader errors (bad encoding) carry a byte offset instead of a mark.
YamlMark mark_of_offset(std::string_view text, std::size_t offset) {
  YamlMark m;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++m.line;
      m.column = 0;
    } else if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      ++m.column;
    }
  }
  return m;
}

YamlError syntax_error(const yaml_parser_t& p, std::string_view text) {
  YamlError e;
  std::string problem = p.problem ? p.problem : "the YAML text could not be parsed";
  // Reader errors report a byte offset rather than a usable mark, so the position is rebuilt from
  // the text.
  if (p.error == YAML_READER_ERROR) {
    e.message = std::move(problem);
    e.mark = mark_of_offset(text, p.problem_offset);
    return e;
  }
  if (p.context) {
    e.message = p.context;
    e.message += " at ";
    e.message += mark_text(to_mark(p.context_mark));
    e.message += ", ";
  }
  e.message += problem;
  e.mark = to_mark(p.problem_mark);
  return e;
}

bool is_digit_in(char c, int base) {
  // A negative value from hex_value counts as not a digit, as does any digit at or above the base.
  const int d = ascii::hex_value(c);
  return d >= 0 && d < base;
}

bool parse_radix(std::string_view s, int base, std::uint64_t& out) {
  if (s.empty()) return false;
  // Checking every character first keeps from_chars from accepting anything but digits of the
  // base.
  for (char c : s)
    if (!is_digit_in(c, base)) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
  // A value beyond 64 bits gives result_out_of_range and so false; trailing text is impossible
  // after the check above.
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool starts_with_sign(std::string_view s) { return !s.empty() && (s[0] == '+' || s[0] == '-'); }

// Leading zeros before more digits make a string in YAML 1.2, not an octal or a decimal.
bool digits_with_leading_zero(std::string_view s) {
  if (starts_with_sign(s)) s.remove_prefix(1);
  // "0", "-0" and "+0" are numbers; "007" and "-01" are not.
  if (s.size() < 2 || s[0] != '0') return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The magnitude of an unsigned literal: decimal without leading zeros, or 0x / 0o / 0b digits.
bool parse_magnitude(std::string_view s, std::uint64_t& out) {
  if (starts_with_sign(s)) return false;
  // The prefixes are lower case only, and at least one digit must follow them. "0o17" reads as 15,
  // "0X1F" fails, and "0x" alone falls through to decimal and fails on the `x`.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    int base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    return parse_radix(s.substr(2), base, out);
  }
  if (digits_with_leading_zero(s)) return false;
  return parse_radix(s, 10, out);
}

// An unsigned integer as the core schema writes it, with at most one `+` in front.
bool parse_unsigned(std::string_view s, std::uint64_t& out) {
  // Only one `+` is removed, so in "++1" parse_magnitude meets a second sign and refuses it.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_magnitude(s, out);
}

bool parse_negative(std::string_view s, std::uint64_t& magnitude) {
  if (s.empty() || s[0] != '-') return false;
  if (!parse_magnitude(s.substr(1), magnitude)) return false;
  // 2^63 is allowed so that INT64_MIN fits: "-9223372036854775808" parses, while one more fails
  // here and is left to parse_float.
  return magnitude <= std::uint64_t{1} << 63;
}

// [+-]? ( digits ( . digits? )? | . digits ) ( [eE] [+-]? digits )?, plus .inf and .nan. A literal too large
// for a double is not a number (it stays a string); one too small reads as zero.
bool parse_float(std::string_view s, double& out) {
  std::string_view body = s;
  bool negative = false;
  if (starts_with_sign(body)) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  // This is checked on `s`, not `body`, so a signed ".nan" matches none of these and fails the
  // digit scan below.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // "." and "+" alone are refused; "1." and ".5" pass.
  if (int_digits + frac_digits == 0) return false;
  std::size_t mantissa_end = i;
  long long exponent = 0;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exp_negative = body[i++] == '-';
    std::size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') {
      // Digits past 100000 stop growing the exponent, which cannot overflow this way; such an
      // exponent overflows or underflows a double anyway.
      if (exponent < 100000) exponent = exponent * 10 + (body[i] - '0');
      ++i;
    }
    if (i == start) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (i != body.size()) return false;
  // Without this check "007" and "-01", already refused as integers, would read as floats 7 and
  // -1. Strings with a point, such as "00.5", are not affected.
  if (digits_with_leading_zero(s)) return false;
  // The grammar checked above already limits what from_chars may see; `general` takes both fixed
  // and exponent forms.
  auto r = std::from_chars(body.data(), body.data() + body.size(), out, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first significant digit.
    long long first = 0;
    bool found = false;
    for (std::size_t k = 0, pos = 0; k < mantissa_end; ++k) {
      if (body[k] == '.') continue;
      ++pos;
      if (body[k] != '0') {
        // `first` is the power of ten of the first nonzero digit. For "1e400" it is 0, and 0 + 400
        // > 0 means overflow, so the text is not a number. For "0.001e-400" the `1` is at position
        // 4 with one integer digit, so first = -3, and -403 means underflow, which reads as 0.
        first = static_cast<long long>(int_digits) - static_cast<long long>(pos);
        found = true;
        break;
      }
    }
    if (found && first + exponent > 0) return false;
    out = 0.0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return false;
  }
  // The sign is applied last, so "-1e-400" gives -0.0.
  if (negative) out = -out;
  return true;
}

// An empty text counts as null, so an empty plain scalar resolves to Null.
bool is_null_text(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }


}  // namespace

// ---- nodes ----------------------------------------------------------------------------------------------------

const YamlEvent& YamlNode::event() const { return doc_->event(index_); }

std::string_view YamlNode::text() const {
  const YamlEvent& e = event();
  // The view points into the document's arena and stays valid only while the document lives.
  return doc_->arena(e.text_offset, e.text_size);
}

std::string_view YamlNode::local_tag() const {
  const YamlEvent& e = event();
  return doc_->arena(e.tag_offset, e.tag_size);
}

bool YamlNode::is_empty_value() const {
  const YamlEvent& e = event();
  // A tagged empty scalar such as `!!null` followed by nothing is not an empty value.
  return e.kind == YamlEventKind::Scalar && e.plain && e.tag == YamlTag::None && e.text_size == 0;
}

bool YamlNode::holds_null_text() const {
  const YamlEvent& e = event();
  return e.kind == YamlEventKind::Scalar && e.plain && is_null_text(text());
}

bool YamlNode::is_null() const {
  YamlTag tag = event().tag;
  // A core tag such as `!!null ~` still reads as null; a local or `!!str` tag does not.
  return (tag == YamlTag::None || tag == YamlTag::Core) && holds_null_text();
}

YamlScalar YamlNode::resolve() const {
  const YamlEvent& e = event();
  YamlScalar s;
  // Quoted, `!!str` and local-tagged scalars stay strings. Other core tags resolve by text alone,
  // so `!!int abc` is a string.
  if (!e.plain || e.tag == YamlTag::Str || e.tag == YamlTag::Local) return s;
  std::string_view t = text();
  if (is_null_text(t)) {
    s.kind = YamlScalar::Kind::Null;
  } else if (t == "true" || t == "True" || t == "TRUE" || t == "false" || t == "False" || t == "FALSE") {
    s.kind = YamlScalar::Kind::Bool;
    // Only these six spellings are booleans; "yes" and "on" stay strings.
    s.boolean = t[0] == 't' || t[0] == 'T';
  } else if (std::uint64_t u; parse_unsigned(t, u)) {
    s.kind = YamlScalar::Kind::UInt;
    s.uint = u;
  } else if (std::uint64_t m; parse_negative(t, m)) {
    // "-0" becomes UInt with the default value 0.
    if (m == 0) {
      s.kind = YamlScalar::Kind::UInt;
    } else {
      s.kind = YamlScalar::Kind::NegInt;
      // Negating 2^63 as an int64 would overflow, so that magnitude maps straight to the minimum.
      s.int64 = m == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(m);
    }
  } else if (double d; parse_float(t, d)) {
    s.kind = YamlScalar::Kind::Float;
    s.number = d;
  }
  return s;
}

YamlNode YamlNode::next_sibling() const {
  const YamlEvent& e = event();
  bool start = e.kind == YamlEventKind::SequenceStart || e.kind == YamlEventKind::MappingStart;
  // A container's start links to its end, so its sibling comes after the end. For example, a
  // sequence at 3 ending at 7 has its sibling at 8. Scalars, aliases and ends step by one.
  return {doc_, (start ? e.link : index_) + 1};
}

bool YamlNode::is_end() const {
  YamlEventKind k = kind();
  return k == YamlEventKind::SequenceEnd || k == YamlEventKind::MappingEnd;
}

std::string describe_yaml_node(YamlNode node, bool ignore_tag) {
  const YamlEvent& e = node.event();
  // The local tag is reported before the node's shape, so a tagged mapping reads as "enum".
  if (e.tag == YamlTag::Local && !ignore_tag) return "enum";
  if (node.is_mapping()) return "map";
  if (node.is_sequence()) return "sequence";
  YamlScalar s = node.resolve();
  switch (s.kind) {
    case YamlScalar::Kind::Null: return "unit value";
    case YamlScalar::Kind::Bool: return s.boolean ? "boolean `true`" : "boolean `false`";
    case YamlScalar::Kind::UInt: return "integer `" + std::to_string(s.uint) + "`";
    case YamlScalar::Kind::NegInt: return "integer `" + std::to_string(s.int64) + "`";
    case YamlScalar::Kind::Float: return "floating point `" + float_with_point(s.number) + "`";
    case YamlScalar::Kind::String: break;
  }
  return json::found_string(node.text());
}

bool parse_yaml_count(YamlNode node, std::uint64_t& out) {
  const YamlEvent& e = node.event();
  // These are the same refusals as in resolve. A non-scalar, an alias included, gives false, so
  // callers follow aliases first.
  if (e.kind != YamlEventKind::Scalar || !e.plain || e.tag == YamlTag::Str || e.tag == YamlTag::Local) return false;
  return parse_unsigned(node.text(), out);
}

// ---- reader ---------------------------------------------------------------------------------------------------

YamlReader::YamlReader(const YamlDocument& doc)
    : doc_(&doc),
      max_jumps_(doc.event_count() * limits::kYamlAliasJumpsPerEvent),
      // Jumps alone do not bound the work: one alias of a large anchor, repeated, replays it each time. What
      // aliases replay is capped at a multiple of the document (plus a floor for small documents).
      max_replayed_(doc.event_count() * limits::kYamlReplayedPerEvent + limits::kYamlReplayedFloor) {}

Expected<YamlNode, YamlError> YamlReader::follow(YamlNode node) {
  while (node.is_alias()) {
    YamlNode target(doc_, node.event().link);
    const YamlEvent& t = target.event();
    bool start = t.kind == YamlEventKind::SequenceStart || t.kind == YamlEventKind::MappingStart;
    // Following into a container costs all of its events, ends included: a mapping at 4 ending at
    // 9 adds 6. A scalar adds 1. Anchors are defined only on scalars and starts, so a target is
    // never an alias and the loop turns once per alias.
    replayed_ += start ? t.link - target.index() + 1 : 1;
    // The counters persist across every follow of this reader, so the budgets bound the whole
    // reading.
    if (++jumps_ > max_jumps_ || replayed_ > max_replayed_) {
      return norvane::fail(error(node, "repetition limit exceeded"));
    }
    node = target;
  }
  return node;
}

Expected<Unit, YamlError> YamlReader::enter(YamlNode at) {
  // Nothing is counted on failure, so only a successful enter needs a matching leave().
  if (depth_ >= limits::kMaxYamlDepth) return norvane::fail(error(at, "recursion limit exceeded"));
  ++depth_;
  return Unit{};
}

std::string YamlReader::path_text() const {
  std::string s;
  for (const PathSegment& seg : path_) {
    if (const std::size_t* index = std::get_if<std::size_t>(&seg)) {
      s += '[';
      s += std::to_string(*index);
      s += ']';
      continue;
    }
    if (!s.empty()) s += '.';
    // The segments key a, index 2, unknown and key b print as "a[2].?.b". An index never takes a
    // dot, so an index at the root prints as "[0]".
    if (const std::string_view* key = std::get_if<std::string_view>(&seg)) s += *key;
    else s += '?';
  }
  return s;
}

YamlError YamlReader::error(YamlNode at, std::string message) const {
  // The path is captured when the error is built, so it must be built before the failing node's
  // segment is popped.
  return YamlError{path_text(), std::move(message), at.mark()};
}

YamlError YamlReader::invalid_type(YamlNode at, std::string_view expected) const {
  std::string m = "invalid type: ";
  m += describe_yaml_node(at);
  m += ", expected ";
  m += expected;
  return error(at, std::move(m));
}

// ---- parsing --------------------------------------------------------------------------------------------------

class YamlParser {
 public:
  explicit YamlParser(std::string_view text) : text_(text) {
    yaml_parser_initialize(&parser_);
    // libyaml reads straight from this buffer, so the text must outlive the parser.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  }
  ~YamlParser() { yaml_parser_delete(&parser_); }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  // Reads the first document into `doc`. Afterwards `rest` holds what the text's remainder means: nothing,
  // a further document, or a syntax error after the first document.
  Expected<Unit, YamlError> first_document(YamlDocument& doc, std::optional<YamlError>& rest);

 private:
  struct Event {
    yaml_event_t e;
    // `live` ensures each event is deleted exactly once: on reuse in next() or in the destructor.
    bool live = false;
    ~Event() {
      if (live) yaml_event_delete(&e);
    }
  };
  Expected<Unit, YamlError> next(Event& ev) {
    // The previous event is freed before parsing the next. A failed parse leaves `live` false, so
    // nothing half-built is deleted.
    if (ev.live) {
      yaml_event_delete(&ev.e);
      ev.live = false;
    }
    if (!yaml_parser_parse(&parser_, &ev.e)) return fail(syntax_error(parser_, text_));
    ev.live = true;
    return Unit{};
  }
  Expected<Unit, YamlError> node_event(YamlDocument& doc, const yaml_event_t& e);
  std::pair<std::size_t, std::uint32_t> store(YamlDocument& doc, const char* data, std::size_t size);
  void set_tag(YamlDocument& doc, YamlEvent& ev, const yaml_char_t* tag);
  void define_anchor(const yaml_char_t* anchor, std::uint32_t index);

  std::string_view text_;
  yaml_parser_t parser_;
  std::vector<std::uint32_t> open_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

// An offset is returned rather than a pointer because later appends may reallocate the arena.
std::pair<std::size_t, std::uint32_t> YamlParser::store(YamlDocument& doc, const char* data, std::size_t size) {
  std::size_t offset = doc.arena_.size();
  doc.arena_.append(data, size);
  return {offset, static_cast<std::uint32_t>(size)};
}

void YamlParser::set_tag(YamlDocument& doc, YamlEvent& ev, const yaml_char_t* tag) {
  if (!tag) return;
  std::string_view t(reinterpret_cast<const char*>(tag));
  constexpr std::string_view core = "tag:yaml.org,2002:";
  // The non-specific `!` and `!!str` both force a string. Other core tags keep nothing but their
  // kind, and any other tag is stored whole, except that a leading `!` is dropped, so `!Foo`
  // stores "Foo".
  if (t == "!" || t == "tag:yaml.org,2002:str") {
    ev.tag = YamlTag::Str;
  } else if (t.substr(0, core.size()) == core) {
    ev.tag = YamlTag::Core;
  } else {
    ev.tag = YamlTag::Local;
    if (t[0] == '!') t.remove_prefix(1);
    auto [offset, size] = store(doc, t.data(), t.size());
    ev.tag_offset = offset;
    ev.tag_size = size;
  }
}

void YamlParser::define_anchor(const yaml_char_t* anchor, std::uint32_t index) {
  // A repeated anchor name overwrites the earlier one, so an alias refers to the latest definition
  // parsed before it.
  if (anchor) anchors_[reinterpret_cast<const char*>(anchor)] = index;
}

Expected<Unit, YamlError> YamlParser::node_event(YamlDocument& doc, const yaml_event_t& e) {
  // Headroom is kept so that an index and index + 1, as used by first_child and next_sibling, both
  // fit in 32 bits.
  if (doc.events_.size() >= std::numeric_limits<std::uint32_t>::max() - 1)
    return fail(YamlError{"", "the YAML document holds too many nodes", to_mark(e.start_mark)});
  auto index = static_cast<std::uint32_t>(doc.events_.size());
  YamlEvent ev{};
  ev.mark = to_mark(e.start_mark);
  switch (e.type) {
    case YAML_SCALAR_EVENT: {
      ev.kind = YamlEventKind::Scalar;
      ev.plain = e.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
      auto [offset, size] = store(doc, reinterpret_cast<const char*>(e.data.scalar.value), e.data.scalar.length);
      ev.text_offset = offset;
      ev.text_size = size;
      set_tag(doc, ev, e.data.scalar.tag);
      define_anchor(e.data.scalar.anchor, index);
      break;
    }
    case YAML_ALIAS_EVENT: {
      ev.kind = YamlEventKind::Alias;
      auto it = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
      // Anchors are recorded in parse order, so an alias naming an anchor not yet seen fails here.
      if (it == anchors_.end()) {
        return fail(YamlError{
            "", "unknown anchor `" + std::string(reinterpret_cast<const char*>(e.data.alias.anchor)) + "`",
            ev.mark});
      }
      ev.link = it->second;
      break;
    }
    case YAML_SEQUENCE_START_EVENT:
    case YAML_MAPPING_START_EVENT: {
      bool seq = e.type == YAML_SEQUENCE_START_EVENT;
      ev.kind = seq ? YamlEventKind::SequenceStart : YamlEventKind::MappingStart;
      set_tag(doc, ev, seq ? e.data.sequence_start.tag : e.data.mapping_start.tag);
      define_anchor(seq ? e.data.sequence_start.anchor : e.data.mapping_start.anchor, index);
      open_.push_back(index);
      break;
    }
    case YAML_SEQUENCE_END_EVENT:
    case YAML_MAPPING_END_EVENT: {
      ev.kind = e.type == YAML_SEQUENCE_END_EVENT ? YamlEventKind::SequenceEnd : YamlEventKind::MappingEnd;
      // libyaml delivers an end only after its matching start, so `open_` has an entry here.
      ev.link = open_.back();
      // The start's link is filled in only now, so start and end point at each other once the
      // container closes.
      doc.events_[open_.back()].link = index;
      open_.pop_back();
      break;
    }
    default:
      break;
  }
  doc.events_.push_back(ev);
  return Unit{};
}

Expected<Unit, YamlError> YamlParser::first_document(YamlDocument& doc, std::optional<YamlError>& rest) {
  Event ev;
  // The first event is the stream start. The second is either a document start or, for a text with
  // no document, the stream end.
  if (auto s = next(ev); !s) return s;  // stream start
  if (auto s = next(ev); !s) return s;
  if (ev.e.type == YAML_STREAM_END_EVENT) return fail(YamlError{"", "EOF while parsing a value", std::nullopt});
  for (;;) {
    if (auto s = next(ev); !s) return s;
    // Only events inside the document reach node_event; the document end stops the copy.
    if (ev.e.type == YAML_DOCUMENT_END_EVENT) break;
    if (auto s = node_event(doc, ev.e); !s) return s;
  }
  // One more event decides what follows. A syntax error or another document is kept in `rest`
  // instead of failing now.
  if (auto s = next(ev); !s) {
    rest = std::move(s).error();
  } else if (ev.e.type != YAML_STREAM_END_EVENT) {
    rest = YamlError{"", "deserializing from YAML containing more than one document is not supported", std::nullopt};
  }
  return Unit{};
}

// ---- the plain reading -----------------------------------------------------------------------------------------

namespace {

// Reads a document as plain YAML of any shape, following every alias, and drops the result: what remains is
// the refusals (repeated keys, nesting, alias expansion). Keys are compared as core-schema values, so `1` and
// `0x1` repeat each other while `1` and `"1"` do not; a key's canonical form is built only for keys.
class PlainReading {
 public:
  explicit PlainReading(const YamlDocument& doc) : r_(doc) {}

  Expected<Unit, YamlError> run(YamlNode root) {
    auto node = r_.follow(root);
    if (!node) return fail(std::move(node).error());
    return walk(*node, nullptr);
  }

 private:
  static void canon_string(std::string& out, char kind, std::string_view text) {
    // The length prefix keeps distinct texts apart: "ab" becomes "s2:ab", so no text can fake a
    // separator.
    out += kind;
    out += std::to_string(text.size());
    out += ':';
    out += text;
  }

  static void canon_scalar(std::string& out, YamlNode n) {
    if (n.event().tag == YamlTag::Local) {
      canon_string(out, 't', n.local_tag());
      canon_string(out, 's', n.text());
      return;
    }
    YamlScalar s = n.resolve();
    switch (s.kind) {
      case YamlScalar::Kind::Null: out += 'n'; break;
      case YamlScalar::Kind::Bool: out += s.boolean ? "b1" : "b0"; break;
      case YamlScalar::Kind::UInt: out += 'u' + std::to_string(s.uint) + ';'; break;
      case YamlScalar::Kind::NegInt: out += 'i' + std::to_string(s.int64) + ';'; break;
      case YamlScalar::Kind::Float: {
        // All NaN keys share the form "fnan;", so two `.nan` keys count as repeated.
        double d = s.number == 0 ? 0.0 : s.number;  // -0.0 equals 0.0
        out += 'f';
        out += std::isnan(d) ? "nan" : float_with_point(d);
        out += ';';
        break;
      }
      case YamlScalar::Kind::String: canon_string(out, 's', n.text()); break;
    }
  }

  static std::string repeated_key(YamlNode key) {
    std::string m = "duplicate entry ";
    // Non-scalar and locally tagged keys get a message without the key text.
    if (!key.is_scalar() || key.event().tag == YamlTag::Local) return m + "in YAML map";
    YamlScalar s = key.resolve();
    switch (s.kind) {
      case YamlScalar::Kind::Null: return m + "with null key";
      case YamlScalar::Kind::Bool: return m + (s.boolean ? "with key `true`" : "with key `false`");
      case YamlScalar::Kind::UInt: return m + "with key " + std::to_string(s.uint);
      case YamlScalar::Kind::NegInt: return m + "with key " + std::to_string(s.int64);
      case YamlScalar::Kind::Float:
        if (std::isnan(s.number)) return m + "with key .nan";
        if (std::isinf(s.number)) return m + (s.number < 0 ? "with key -.inf" : "with key .inf");
        return m + "with key " + float_with_point(s.number);
      case YamlScalar::Kind::String: break;
    }
    m += "with key ";
    json::append_quoted(m, key.text());
    return m;
  }

  // `n` is not an alias. When `canon` is set, the node's canonical form is appended to it.
  Expected<Unit, YamlError> walk(YamlNode n, std::string* canon) {
    if (n.is_scalar()) {
      if (canon) canon_scalar(*canon, n);
      return Unit{};
    }
    // Only containers cost nesting depth; scalars return above without entering.
    if (auto s = r_.enter(n); !s) return s;
    if (canon && n.event().tag == YamlTag::Local) canon_string(*canon, 't', n.local_tag());
    if (n.is_sequence()) {
      if (canon) *canon += '[';
      std::size_t i = 0;
      for (YamlNode item = n.first_child(); !item.is_end(); item = item.next_sibling(), ++i) {
        auto resolved = r_.follow(item);
        if (!resolved) return fail(std::move(resolved).error());
        // The index is pushed only after following succeeds, so an alias-budget failure carries
        // the parent's path.
        r_.push_index(i);
        auto s = walk(*resolved, canon);
        r_.pop();
        if (!s) return s;
      }
      if (canon) *canon += ']';
    } else {
      if (canon) *canon += '{';
      std::unordered_set<std::string> keys;
      // Children alternate key and value, so each step skips two siblings.
      for (YamlNode k = n.first_child(); !k.is_end(); k = k.next_sibling().next_sibling()) {
        auto key = r_.follow(k);
        if (!key) return fail(std::move(key).error());
        std::string key_canon;
        r_.push_unknown();
        // Each key gets its own canonical string, built even when the outer `canon` is null,
        // because keys are compared by it.
        auto s = walk(*key, &key_canon);
        r_.pop();
        if (!s) return s;
        // The repeat is reported at the mapping itself, under the mapping's path.
        if (!keys.insert(key_canon).second) return fail(r_.error(n, repeated_key(*key)));
        if (canon) *canon += key_canon + ':';
        auto value = r_.follow(k.next_sibling());
        if (!value) return fail(std::move(value).error());
        // Scalar keys join the path by their text, which views the arena; other keys show as `?`.
        if (key->is_scalar()) r_.push_key(key->text());
        else r_.push_unknown();
        s = walk(*value, canon);
        r_.pop();
        if (!s) return s;
        if (canon) *canon += ',';
      }
      if (canon) *canon += '}';
    }
    r_.leave();
    return Unit{};
  }

  YamlReader r_;
};

}  // namespace

Expected<YamlDocument, YamlError> YamlDocument::load(std::string_view text) {
  YamlDocument doc;
  std::optional<YamlError> rest;
  {
    // The parser is scoped so libyaml's state is freed before the walk.
    YamlParser parser(text);
    if (auto s = parser.first_document(doc, rest); !s) return fail(std::move(s).error());
  }
  // A document always has a root node; libyaml gives an empty one an empty plain scalar.
  if (auto s = PlainReading(doc).run(doc.root()); !s) return fail(std::move(s).error());
  // A second document or trailing error is reported only after the first document passes the plain
  // reading, so errors inside the first document come first.
  if (rest) return fail(std::move(*rest));
  return doc;
}

}  // namespace norvane::registry
