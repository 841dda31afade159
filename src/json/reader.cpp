#include "json/reader.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>

#include "json/utf8.hpp"
#include "json/writer.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvane::json {

std::string ReadError::display() const {
  if (!has_position) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(line);
  s += " column ";
  s += std::to_string(column);
  return s;
}

ReadError error_at(std::string_view text, std::size_t consumed, std::string message) {
  if (consumed > text.size()) consumed = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return ReadError{std::move(message), true, line, consumed - line_start};
}

namespace {

ReadStatus ok() { return Unit{}; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Converts a validated decimal literal. from_chars reports out-of-range for underflow as well as overflow, so
// the rare out-of-range case is settled by strtod in the C locale: only an infinite result is an overflow.
bool literal_to_f64(const char* b, const char* e, double& out) {
  auto r = std::from_chars(b, e, out);
  if (r.ec == std::errc()) return true;
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", nullptr);
  std::string copy(b, e);
  out = strtod_l(copy.c_str(), nullptr, c_locale);
  return !std::isinf(out);
}

}  // namespace

ReadStatus Reader::enter() {
  if (++depth_ > kMaxDepth) return fail(fail_here("recursion limit exceeded"));
  return ok();
}

ReadStatus Reader::literal(std::string_view word) {
  // The first byte was peeked; a mismatch is reported at the first wrong byte.
  for (char expected : word) {
    if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
    if (*p_ != expected) return fail(fail_at_peeked("expected ident"));
    ++p_;
  }
  return ok();
}

ReadStatus Reader::read_null() { return literal("null"); }

ReadResult<bool> Reader::read_bool() {
  if (*p_ == 't') {
    if (auto s = literal("true"); !s) return fail(std::move(s).error());
    return true;
  }
  if (auto s = literal("false"); !s) return fail(std::move(s).error());
  return false;
}

ReadResult<Value> Reader::read_number() {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
  }
  if (!is_digit(*p_)) return fail(fail_at_peeked("invalid number"));
  bool integral = true;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail(fail_at_peeked("invalid number"));
  } else {
    while (p_ != end_ && is_digit(*p_)) {
      auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++p_;
    }
  }
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
    if (!is_digit(*p_)) return fail(fail_at_peeked("invalid number"));
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
    if (!is_digit(*p_)) return fail(fail_at_peeked("invalid number"));
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (integral && !overflow) {
    if (!negative) return Value(magnitude);
    if (magnitude == 0) return Value(-0.0);
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1)
      return Value(static_cast<std::int64_t>(0 - magnitude));
  }
  double d = 0;
  if (!literal_to_f64(start, p_, d)) return fail(fail_here("number out of range"));
  return Value(d);
}

ReadStatus Reader::escape(std::string* out) {
  // p_ is just past the backslash.
  if (p_ == end_) return fail(fail_here("EOF while parsing a string"));
  char c = *p_++;
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return fail(fail_here("invalid escape"));
  }
  if (simple) {
    if (out) out->push_back(simple);
    return ok();
  }
  auto hex4 = [&](std::uint32_t& v) -> ReadStatus {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail(fail_here("unexpected end of hex escape"));
      int h = hex_digit(*p_++);
      if (h < 0) return fail(fail_here("invalid escape"));
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return ok();
  };
  std::uint32_t cp;
  if (auto s = hex4(cp); !s) return s;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(fail_here("invalid unicode code point"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p_ == end_) return fail(fail_here("unexpected end of hex escape"));
    if (*p_ != '\\') return fail(fail_at_peeked("lone leading surrogate in hex escape"));
    ++p_;
    if (p_ == end_) return fail(fail_here("unexpected end of hex escape"));
    if (*p_ != 'u') return fail(fail_at_peeked("lone leading surrogate in hex escape"));
    ++p_;
    std::uint32_t low;
    if (auto s = hex4(low); !s) return s;
    if (low < 0xDC00 || low > 0xDFFF) return fail(fail_here("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) append_utf8(*out, cp);
  return ok();
}

// Scans a string whose opening quote p_ stands on. Escape-free runs are found in bulk; when `out` is null
// nothing is copied (validation only). raw_begin/raw_end receive the bytes between the quotes when the string
// held no escape (and are null otherwise).
template <bool Build>
ReadStatus Reader::string_impl(std::string* out, const char** raw_begin, const char** raw_end) {
  ++p_;
  const char* run = p_;
  if constexpr (Build) *raw_begin = p_;
  bool escaped = false;
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none is a quote, a backslash, a control byte or non-ASCII.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end_ - p_ >= 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                     _mm_cmplt_epi8(x, space));  // signed: catches < 0x20 and >= 0x80
      int mask = _mm_movemask_epi8(special);
      if (mask != 0) {
        p_ += __builtin_ctz(static_cast<unsigned>(mask));
        break;
      }
      p_ += 16;
    }
#endif
    if (p_ == end_) return fail(fail_here("EOF while parsing a string"));
    auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if constexpr (Build) {
        if (escaped) {
          out->append(run, p_);
          *raw_begin = *raw_end = nullptr;
        } else {
          *raw_begin = run;
          *raw_end = p_;
        }
      }
      ++p_;
      return ok();
    }
    if (c == '\\') {
      if constexpr (Build) {
        if (!escaped) out->assign(*raw_begin, p_);
        else out->append(run, p_);
      }
      escaped = true;
      ++p_;
      if (auto s = escape(Build ? out : nullptr); !s) return s;
      run = p_;
      continue;
    }
    if (c < 0x20) return fail(fail_at_peeked("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail(fail_at_peeked("invalid unicode code point"));
      p_ += n;
      continue;
    }
    ++p_;
  }
}

ReadResult<std::string_view> Reader::read_string(std::string& scratch) {
  const char* rb = nullptr;
  const char* re = nullptr;
  scratch.clear();
  if (auto s = string_impl<true>(&scratch, &rb, &re); !s) return fail(std::move(s).error());
  if (rb) return std::string_view(rb, static_cast<std::size_t>(re - rb));
  return std::string_view(scratch);
}

ReadStatus Reader::read_string_into(std::string& out) {
  std::string scratch;
  auto v = read_string(scratch);
  if (!v) return fail(std::move(v).error());
  if (v->data() == scratch.data()) out = std::move(scratch);
  else out.assign(*v);
  return ok();
}

ReadStatus Reader::begin_object() {
  ++p_;
  return enter();
}

ReadResult<bool> Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
  skip_ws();
  if (p_ == end_) return fail(fail_here("EOF while parsing an object"));
  if (first) {
    first = false;
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
  } else {
    if (*p_ == '}') {
      ++p_;
      --depth_;
      return false;
    }
    if (*p_ != ',') return fail(fail_at_peeked("expected `,` or `}`"));
    ++p_;
    skip_ws();
    if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
    if (*p_ == '}') return fail(fail_at_peeked("trailing comma"));
  }
  if (*p_ != '"') return fail(fail_at_peeked("key must be a string"));
  auto k = read_string(scratch);
  if (!k) return fail(std::move(k).error());
  key = *k;
  skip_ws();
  if (p_ == end_) return fail(fail_here("EOF while parsing an object"));
  if (*p_ != ':') return fail(fail_at_peeked("expected `:`"));
  ++p_;
  return true;
}

ReadStatus Reader::begin_array() {
  ++p_;
  return enter();
}

ReadResult<bool> Reader::next_element(bool& first) {
  skip_ws();
  if (p_ == end_) return fail(fail_here("EOF while parsing a list"));
  if (*p_ == ']') {
    if (!first) {
      // "[1,]" is caught below, before the ']' is reached; here the array simply ends.
    }
    ++p_;
    --depth_;
    first = false;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (*p_ != ',') return fail(fail_at_peeked("expected `,` or `]`"));
  ++p_;
  skip_ws();
  if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
  if (*p_ == ']') return fail(fail_at_peeked("trailing comma"));
  return true;
}

template <bool Build>
ReadStatus Reader::value_impl(Value* out) {
  skip_ws();
  if (p_ == end_) return fail(fail_here("EOF while parsing a value"));
  switch (*p_) {
    case 'n': {
      if (auto s = literal("null"); !s) return s;
      if constexpr (Build) *out = Value();
      return ok();
    }
    case 't':
    case 'f': {
      auto b = read_bool();
      if (!b) return fail(std::move(b).error());
      if constexpr (Build) *out = Value(*b);
      return ok();
    }
    case '"': {
      if constexpr (Build) {
        std::string s;
        const char* rb = nullptr;
        const char* re = nullptr;
        if (auto st = string_impl<true>(&s, &rb, &re); !st) return st;
        if (rb) s.assign(rb, re);
        *out = Value(std::move(s));
      } else {
        if (auto st = string_impl<false>(nullptr, nullptr, nullptr); !st) return st;
      }
      return ok();
    }
    case '[': {
      if (auto s = begin_array(); !s) return s;
      Array items;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        if constexpr (Build) {
          Value item;
          if (auto s = value_impl<true>(&item); !s) return s;
          items.push_back(std::move(item));
        } else {
          if (auto s = value_impl<false>(nullptr); !s) return s;
        }
      }
      if constexpr (Build) *out = Value(std::move(items));
      return ok();
    }
    case '{': {
      if (auto s = begin_object(); !s) return s;
      Object members;
      bool first = true;
      std::string scratch;
      for (;;) {
        std::string_view key;
        auto more = next_key(first, scratch, key);
        if (!more) return fail(std::move(more).error());
        if (!*more) break;
        if constexpr (Build) {
          // A repeated key keeps its first place and takes its last value.
          Value item;
          std::string owned(key);
          if (auto s = value_impl<true>(&item); !s) return s;
          members.put(std::move(owned), std::move(item));
        } else {
          if (auto s = value_impl<false>(nullptr); !s) return s;
        }
      }
      if constexpr (Build) *out = Value(std::move(members));
      return ok();
    }
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        auto n = read_number();
        if (!n) return fail(std::move(n).error());
        if constexpr (Build) *out = std::move(*n);
        return ok();
      }
      return fail(fail_at_peeked("expected value"));
  }
}

ReadResult<Value> Reader::read_value() {
  Value v;
  if (auto s = value_impl<true>(&v); !s) return fail(std::move(s).error());
  return v;
}

ReadResult<std::string_view> Reader::skip_value() {
  skip_ws();
  const char* start = p_;
  if (auto s = value_impl<false>(nullptr); !s) return fail(std::move(s).error());
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

ReadStatus Reader::finish() {
  skip_ws();
  if (p_ != end_) return fail(fail_at_peeked("trailing characters"));
  return ok();
}

ReadResult<Value> parse(std::string_view text) {
  Reader r(text);
  auto v = r.read_value();
  if (!v) return v;
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return v;
}

std::string found_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}

std::string found_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::U64: return "integer `" + std::to_string(v.as_u64()) + "`";
    case Value::Kind::I64: return "integer `" + std::to_string(v.as_i64()) + "`";
    case Value::Kind::F64: return "floating point `" + format_f64(v.as_f64()) + "`";
    case Value::Kind::String: return found_string(v.as_string());
    case Value::Kind::Array: return "sequence";
    case Value::Kind::Object: return "map";
  }
  return "";
}

}  // namespace norvane::json
