#include "json/reader.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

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

bool Reader::failed(std::size_t consumed, const char* message) {
  error_ = error_at(text(), consumed, message);
  return false;
}

ReadStatus Reader::status(bool ok) {
  if (ok) return Unit{};
  return fail(std::move(error_));
}

bool Reader::enter_step() {
  if (++depth_ > limits::kMaxJsonDepth) return fail_now("recursion limit exceeded");
  return true;
}

bool Reader::literal_step(std::string_view word) {
  // The first byte was peeked; a mismatch is reported at the first wrong byte.
  for (char expected : word) {
    if (p_ == end_) return fail_now("EOF while parsing a value");
    if (*p_ != expected) return fail_peeked("expected ident");
    ++p_;
  }
  return true;
}

ReadStatus Reader::read_null() { return status(literal_step("null")); }

ReadResult<bool> Reader::read_bool() {
  bool value = *p_ == 't';
  if (!literal_step(value ? "true" : "false")) return fail(std::move(error_));
  return value;
}

ReadResult<Value> Reader::read_number() {
  Value v;
  if (!number_step(v)) return fail(std::move(error_));
  return v;
}

bool Reader::number_step(Value& out) {
  const char* start = p_;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
    if (p_ == end_) return fail_now("EOF while parsing a value");
  }
  if (!is_digit(*p_)) return fail_peeked("invalid number");
  bool integral = true;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p_ == '0') {
    ++p_;
    if (p_ != end_ && is_digit(*p_)) return fail_peeked("invalid number");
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
    if (p_ == end_) return fail_now("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peeked("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_now("EOF while parsing a value");
    if (!is_digit(*p_)) return fail_peeked("invalid number");
    while (p_ != end_ && is_digit(*p_)) ++p_;
  }
  if (integral && !overflow) {
    if (!negative) {
      out = Value(magnitude);
      return true;
    }
    if (magnitude == 0) {
      out = Value(-0.0);
      return true;
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = Value(static_cast<std::int64_t>(0 - magnitude));
      return true;
    }
  }
  double d = 0;
  if (!literal_to_f64(start, p_, d)) return fail_now("number out of range");
  out = Value(d);
  return true;
}

bool Reader::escape_step(std::string* out) {
  // p_ is just past the backslash.
  if (p_ == end_) return fail_now("EOF while parsing a string");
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
    default: return fail_now("invalid escape");
  }
  if (simple) {
    if (out) out->push_back(simple);
    return true;
  }
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p_ == end_) return fail_now("unexpected end of hex escape");
      int h = hex_digit(*p_++);
      if (h < 0) return fail_now("invalid escape");
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t cp;
  if (!hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_now("invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p_ == end_) return fail_now("unexpected end of hex escape");
    if (*p_ != '\\') return fail_peeked("lone leading surrogate in hex escape");
    ++p_;
    if (p_ == end_) return fail_now("unexpected end of hex escape");
    if (*p_ != 'u') return fail_peeked("lone leading surrogate in hex escape");
    ++p_;
    std::uint32_t low;
    if (!hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail_now("lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) append_utf8(*out, cp);
  return true;
}

// Scans a string whose opening quote p_ stands on. Escape-free runs are found in bulk; when `out` is null
// nothing is copied (validation only). raw_begin/raw_end receive the bytes between the quotes when the string
// held no escape (and are null otherwise).
template <bool Build>
bool Reader::string_step(std::string* out, const char** raw_begin, const char** raw_end) {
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
    if (p_ == end_) return fail_now("EOF while parsing a string");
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
      return true;
    }
    if (c == '\\') {
      if constexpr (Build) {
        if (!escaped) out->assign(*raw_begin, p_);
        else out->append(run, p_);
      }
      escaped = true;
      ++p_;
      if (!escape_step(Build ? out : nullptr)) return false;
      run = p_;
      continue;
    }
    if (c < 0x20) return fail_peeked("control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p_),
                                           reinterpret_cast<const unsigned char*>(end_));
      if (n == 0) return fail_peeked("invalid unicode code point");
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
  if (!string_step<true>(&scratch, &rb, &re)) return fail(std::move(error_));
  if (rb) return std::string_view(rb, static_cast<std::size_t>(re - rb));
  return std::string_view(scratch);
}

ReadStatus Reader::read_string_into(std::string& out) {
  const char* rb = nullptr;
  const char* re = nullptr;
  out.clear();
  if (!string_step<true>(&out, &rb, &re)) return fail(std::move(error_));
  if (rb) out.assign(rb, re);
  return Unit{};
}

ReadStatus Reader::begin_object() {
  ++p_;
  return status(enter_step());
}

bool Reader::key_step(bool& first, std::string& scratch, std::string_view& key, bool& more) {
  skip_ws();
  if (p_ == end_) return fail_now("EOF while parsing an object");
  if (*p_ == '}') {
    // "{...,}" is caught below, right after the comma.
    ++p_;
    --depth_;
    first = false;
    more = false;
    return true;
  }
  if (first) {
    first = false;
  } else {
    if (*p_ != ',') return fail_peeked("expected `,` or `}`");
    ++p_;
    skip_ws();
    if (p_ == end_) return fail_now("EOF while parsing a value");
    if (*p_ == '}') return fail_peeked("trailing comma");
  }
  if (*p_ != '"') return fail_peeked("key must be a string");
  const char* rb = nullptr;
  const char* re = nullptr;
  scratch.clear();
  if (!string_step<true>(&scratch, &rb, &re)) return false;
  key = rb ? std::string_view(rb, static_cast<std::size_t>(re - rb)) : std::string_view(scratch);
  skip_ws();
  if (p_ == end_) return fail_now("EOF while parsing an object");
  if (*p_ != ':') return fail_peeked("expected `:`");
  ++p_;
  more = true;
  return true;
}

ReadResult<bool> Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
  bool more = false;
  if (!key_step(first, scratch, key, more)) return fail(std::move(error_));
  return more;
}

ReadStatus Reader::begin_array() {
  ++p_;
  return status(enter_step());
}

bool Reader::element_step(bool& first, bool& more) {
  skip_ws();
  if (p_ == end_) return fail_now("EOF while parsing a list");
  if (*p_ == ']') {
    // "[...,]" is caught below, right after the comma.
    ++p_;
    --depth_;
    first = false;
    more = false;
    return true;
  }
  more = true;
  if (first) {
    first = false;
    return true;
  }
  if (*p_ != ',') return fail_peeked("expected `,` or `]`");
  ++p_;
  skip_ws();
  if (p_ == end_) return fail_now("EOF while parsing a value");
  if (*p_ == ']') return fail_peeked("trailing comma");
  return true;
}

ReadResult<bool> Reader::next_element(bool& first) {
  bool more = false;
  if (!element_step(first, more)) return fail(std::move(error_));
  return more;
}

template <bool Build>
bool Reader::value_step(Value* out) {
  skip_ws();
  if (p_ == end_) return fail_now("EOF while parsing a value");
  switch (*p_) {
    case 'n':
      if (!literal_step("null")) return false;
      if constexpr (Build) *out = Value();
      return true;
    case 't':
      if (!literal_step("true")) return false;
      if constexpr (Build) *out = Value(true);
      return true;
    case 'f':
      if (!literal_step("false")) return false;
      if constexpr (Build) *out = Value(false);
      return true;
    case '"': {
      if constexpr (Build) {
        std::string& s = out->emplace_string();
        const char* rb = nullptr;
        const char* re = nullptr;
        if (!string_step<true>(&s, &rb, &re)) return false;
        if (rb) s.assign(rb, re);
      } else {
        if (!string_step<false>(nullptr, nullptr, nullptr)) return false;
      }
      return true;
    }
    case '[': {
      ++p_;
      if (!enter_step()) return false;
      bool first = true;
      bool more = false;
      if constexpr (Build) {
        // Each element is read in place; nothing else touches this frame's array while it grows.
        // Room for a few entries from the first on spares the small containers most growth steps.
        Array& items = out->emplace_array();
        for (;;) {
          if (!element_step(first, more)) return false;
          if (!more) break;
          if (items.empty()) items.reserve(4);
          items.emplace_back();
          if (!value_step<true>(&items.back())) return false;
        }
      } else {
        for (;;) {
          if (!element_step(first, more)) return false;
          if (!more) break;
          if (!value_step<false>(nullptr)) return false;
        }
      }
      return true;
    }
    case '{': {
      ++p_;
      if (!enter_step()) return false;
      bool first = true;
      bool more = false;
      std::string scratch;
      std::string_view key;
      if constexpr (Build) {
        std::vector<Member> members;
        for (;;) {
          if (!key_step(first, scratch, key, more)) return false;
          if (!more) break;
          if (members.empty()) members.reserve(8);
          Member& m = members.emplace_back();
          m.key.assign(key);
          if (!value_step<true>(&m.value)) return false;
        }
        out->emplace_object(std::move(members));
      } else {
        for (;;) {
          if (!key_step(first, scratch, key, more)) return false;
          if (!more) break;
          if (!value_step<false>(nullptr)) return false;
        }
      }
      return true;
    }
    default:
      if (*p_ == '-' || is_digit(*p_)) {
        if constexpr (Build) {
          return number_step(*out);
        } else {
          // Validation still converts, so that a number out of range fails here too.
          Value ignored;
          return number_step(ignored);
        }
      }
      return fail_peeked("expected value");
  }
}

ReadResult<Value> Reader::read_value() {
  Value v;
  if (!value_step<true>(&v)) return fail(std::move(error_));
  return v;
}

ReadResult<std::string_view> Reader::skip_value() {
  skip_ws();
  const char* start = p_;
  if (!value_step<false>(nullptr)) return fail(std::move(error_));
  return std::string_view(start, static_cast<std::size_t>(p_ - start));
}

ReadStatus Reader::finish() {
  skip_ws();
  if (p_ != end_) return fail(fail_at_peeked("trailing characters"));
  return Unit{};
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
