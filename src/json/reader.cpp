#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <vector>

#include "base/ascii.hpp"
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


char* put_utf8(char* out, std::uint32_t cp) {
  if (cp < 0x80) {
    *out++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out++ = static_cast<char>(0xC0 | (cp >> 6));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (cp >> 12));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (cp >> 18));
    *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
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

ReadStatus Reader::status(const char* p) {
  if (!p) return fail(std::move(error_));
  p_ = p;
  return Unit{};
}

const char* Reader::enter_at(const char* p) {
  if (++depth_ > limits::kMaxJsonDepth) return fail_at(p, "recursion limit exceeded");
  return p;
}

const char* Reader::literal_at(const char* p, const char* word, std::size_t n) {
  if (static_cast<std::size_t>(end_ - p) >= n && std::memcmp(p, word, n) == 0) return p + n;
  // The first byte was peeked; a mismatch is reported at the first wrong byte.
  for (std::size_t i = 0; i < n; ++i, ++p) {
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (*p != word[i]) return fail_on(p, "expected ident");
  }
  return p;
}

ReadStatus Reader::read_null() { return status(literal_at(p_, "null", 4)); }

ReadResult<bool> Reader::read_bool() {
  const bool value = *p_ == 't';
  const char* q = value ? literal_at(p_, "true", 4) : literal_at(p_, "false", 5);
  if (!q) return fail(std::move(error_));
  p_ = q;
  return value;
}

ReadResult<Value> Reader::read_number() {
  Value v;
  const char* q = number_at(p_, v);
  if (!q) return fail(std::move(error_));
  p_ = q;
  return v;
}

const char* Reader::number_at(const char* p, Value& out) {
  const char* const end = end_;
  const char* start = p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
    if (p == end) return fail_at(p, "EOF while parsing a value");
  }
  if (!is_digit(*p)) return fail_on(p, "invalid number");
  bool integral = true;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  if (*p == '0') {
    ++p;
    if (p != end && is_digit(*p)) return fail_on(p, "invalid number");
  } else {
    // Nineteen digits cannot overflow; only a longer run needs the check.
    const char* fast_end = end - p > 19 ? p + 19 : end;
    while (p != fast_end && is_digit(*p)) magnitude = magnitude * 10 + static_cast<std::uint64_t>(*p++ - '0');
    while (p != end && is_digit(*p)) {
      auto d = static_cast<std::uint64_t>(*p - '0');
      if (magnitude > (UINT64_MAX - d) / 10) overflow = true;
      else magnitude = magnitude * 10 + d;
      ++p;
    }
  }
  if (p != end && *p == '.') {
    integral = false;
    ++p;
    if (p == end) return fail_at(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_on(p, "invalid number");
    while (p != end && is_digit(*p)) ++p;
  }
  if (p != end && (*p == 'e' || *p == 'E')) {
    integral = false;
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    if (p == end) return fail_at(p, "EOF while parsing a value");
    if (!is_digit(*p)) return fail_on(p, "invalid number");
    while (p != end && is_digit(*p)) ++p;
  }
  if (integral && !overflow) {
    if (!negative) {
      out = Value(magnitude);
      return p;
    }
    if (magnitude == 0) {
      out = Value(-0.0);
      return p;
    }
    if (magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out = Value(static_cast<std::int64_t>(0 - magnitude));
      return p;
    }
  }
  double d = 0;
  if (!literal_to_f64(start, p, d)) return fail_at(p, "number out of range");
  out = Value(d);
  return p;
}

const char* Reader::escape_at(const char* p, char** out) {
  // p is just past the backslash. The decoded bytes, never more than the escape's own, go to *out.
  const char* const end = end_;
  if (p == end) return fail_at(p, "EOF while parsing a string");
  const char c = *p++;
  const char simple = ascii::kJsonUnescape[static_cast<unsigned char>(c)];
  if (!simple && c != 'u') return fail_at(p, "invalid escape");
  if (simple) {
    if (out) *(*out)++ = simple;
    return p;
  }
  auto hex4 = [&](std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) {
      if (p == end) return fail_at(p, "unexpected end of hex escape") != nullptr;
      int h = ascii::hex_value(*p++);
      if (h < 0) return fail_at(p, "invalid escape") != nullptr;
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return true;
  };
  std::uint32_t cp;
  if (!hex4(cp)) return nullptr;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(p, "invalid unicode code point");
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (p == end) return fail_at(p, "unexpected end of hex escape");
    if (*p != '\\') return fail_on(p, "lone leading surrogate in hex escape");
    ++p;
    if (p == end) return fail_at(p, "unexpected end of hex escape");
    if (*p != 'u') return fail_on(p, "lone leading surrogate in hex escape");
    ++p;
    std::uint32_t low;
    if (!hex4(low)) return nullptr;
    if (low < 0xDC00 || low > 0xDFFF) return fail_at(p, "lone leading surrogate in hex escape");
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  if (out) *out = put_utf8(*out, cp);
  return p;
}

namespace {

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at p that is a quote, a backslash, a control byte or non-ASCII.
inline unsigned special_bytes(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
      _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)));  // signed: catches < 0x20 and >= 0x80
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The length of the string whose opening quote p stands on, when it is plain (no escape, control byte or
// non-ASCII) and closes within the thirty-two bytes after the quote; -1 otherwise, for the full scan to settle.
inline std::ptrdiff_t short_plain_string(const char* p, const char* end) {
#if defined(__SSE2__)
  for (std::ptrdiff_t block = 0; block < 32 && end - p > block + 16; block += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1 + block));
    const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8('"'))));
    const auto others = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('\\')), _mm_cmplt_epi8(x, _mm_set1_epi8(0x20)))));
    if (const unsigned any = quotes | others; any != 0) {
      // Plain only when the first special byte is the closing quote.
      if ((any & (0u - any) & quotes) == 0) return -1;
      return block + __builtin_ctz(quotes);
    }
  }
#else
  static_cast<void>(p);
  static_cast<void>(end);
#endif
  return -1;
}

// Copies the run [from, to) of a string being decoded to w, which has room for the run and sixteen bytes
// more: a short run goes as one block when the input has sixteen bytes from its start.
inline char* copy_run(char* w, const char* from, const char* to, const char* end) {
  const auto n = static_cast<std::size_t>(to - from);
#if defined(__SSE2__)
  if (n <= 16 && end - from >= 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(from)));
    return w + n;
  }
#else
  static_cast<void>(end);
#endif
  std::memcpy(w, from, n);
  return w + n;
}

// A key's bit in a 64-bit filter of the keys an object has so far (from its length and end bytes): a key
// whose bit is not yet set cannot repeat an earlier one.
inline std::uint64_t key_bit(std::string_view key) {
  const std::size_t len = key.size();
  const unsigned mix = static_cast<unsigned>(len) * 7u +
                       (len ? static_cast<unsigned char>(key[0]) * 3u + static_cast<unsigned char>(key[len - 1]) : 0u);
  return std::uint64_t{1} << (mix & 63u);
}

}  // namespace

// Scans a string whose opening quote p stands on. Escape-free runs are found in bulk; when `out` is null
// nothing is copied (validation only). raw_begin/raw_end receive the bytes between the quotes when the string
// held no escape (and are null otherwise).
template <bool Build>
const char* Reader::string_at(const char* p, std::string* out, const char** raw_begin, const char** raw_end) {
  const char* const end = end_;
  ++p;
  const char* const first = p;
  const char* run = p;
  bool escaped = false;
  // Once an escape is met, the decoded text is written at w, in `out` grown as it fills up to `room_end`.
  char* w = nullptr;
  char* room_end = nullptr;
  // Room at w for `need` more bytes (a run, the sixteen bytes a short run is copied with, an escape's four).
  auto make_room = [&](std::size_t need) {
    if (static_cast<std::size_t>(room_end - w) < need) {
      const auto at = static_cast<std::size_t>(w - out->data());
      out->resize(std::max(out->size() * 2, at + need));
      w = out->data() + at;
      room_end = out->data() + out->size();
    }
  };
  for (;;) {
#if defined(__SSE2__)
    // Sixteen bytes at a time while none is a quote, a backslash, a control byte or non-ASCII.
    while (end - p >= 16) {
      const unsigned mask = special_bytes(p);
      if (mask != 0) {
        p += __builtin_ctz(mask);
        break;
      }
      p += 16;
    }
#endif
    if (p == end) return fail_at(p, "EOF while parsing a string");
    auto c = static_cast<unsigned char>(*p);
    if (c == '"') {
      if constexpr (Build) {
        if (escaped) {
          make_room(static_cast<std::size_t>(p - run) + 16);
          w = copy_run(w, run, p, end);
          out->resize(static_cast<std::size_t>(w - out->data()));
          *raw_begin = *raw_end = nullptr;
        } else {
          *raw_begin = first;
          *raw_end = p;
        }
      }
      return p + 1;
    }
    if (c == '\\') {
      if constexpr (Build) {
        if (!escaped) {
          // A first guess at the decoded size, from the bytes before the first escape.
          out->resize(2 * static_cast<std::size_t>(p - first) + 128);
          w = out->data();
          room_end = w + out->size();
        }
        make_room(static_cast<std::size_t>(p - run) + 20);
        w = copy_run(w, run, p, end);
      }
      escaped = true;
      if (end - p >= 2) {
        if (const char simple = ascii::kJsonUnescape[static_cast<unsigned char>(p[1])]) {
          if constexpr (Build) *w++ = simple;
          p += 2;
          run = p;
          continue;
        }
      }
      p = escape_at(p + 1, Build ? &w : nullptr);
      if (!p) return nullptr;
      run = p;
      continue;
    }
    if (c < 0x20) return fail_on(p, "control character (\\u0000-\\u001F) found while parsing a string");
    if (c >= 0x80) {
      std::size_t n;
      if (c >= 0xC2 && c <= 0xDF && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
        n = 2;
      } else {
        n = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
        if (n == 0) return fail_on(p, "invalid unicode code point");
      }
      p += n;
      continue;
    }
    ++p;
  }
}

ReadResult<std::string_view> Reader::read_string(std::string& scratch) {
  const char* rb = nullptr;
  const char* re = nullptr;
  scratch.clear();
  const char* q = string_at<true>(p_, &scratch, &rb, &re);
  if (!q) return fail(std::move(error_));
  p_ = q;
  if (rb) return std::string_view(rb, static_cast<std::size_t>(re - rb));
  return std::string_view(scratch);
}

ReadStatus Reader::read_string_into(std::string& out) {
  const char* rb = nullptr;
  const char* re = nullptr;
  out.clear();
  const char* q = string_at<true>(p_, &out, &rb, &re);
  if (!q) return fail(std::move(error_));
  p_ = q;
  if (rb) out.assign(rb, re);
  return Unit{};
}

ReadStatus Reader::begin_object() { return status(enter_at(p_ + 1)); }

const char* Reader::key_at(const char* p, bool& first, std::string& scratch, std::string_view& key, bool& more) {
  p = skip_ws(p);
  if (p == end_) return fail_at(p, "EOF while parsing an object");
  if (*p == '}') {
    // "{...,}" is caught below, right after the comma.
    --depth_;
    first = false;
    more = false;
    return p + 1;
  }
  if (first) {
    first = false;
  } else {
    if (*p != ',') return fail_on(p, "expected `,` or `}`");
    p = skip_ws(p + 1);
    if (p == end_) return fail_at(p, "EOF while parsing a value");
    if (*p == '}') return fail_on(p, "trailing comma");
  }
  if (*p != '"') return fail_on(p, "key must be a string");
  if (const std::ptrdiff_t n = short_plain_string(p, end_); n >= 0) {
    key = std::string_view(p + 1, static_cast<std::size_t>(n));
    p += n + 2;
  } else {
    const char* rb = nullptr;
    const char* re = nullptr;
    scratch.clear();
    p = string_at<true>(p, &scratch, &rb, &re);
    if (!p) return nullptr;
    key = rb ? std::string_view(rb, static_cast<std::size_t>(re - rb)) : std::string_view(scratch);
  }
  p = skip_ws(p);
  if (p == end_) return fail_at(p, "EOF while parsing an object");
  if (*p != ':') return fail_on(p, "expected `:`");
  more = true;
  return p + 1;
}

ReadResult<bool> Reader::next_key(bool& first, std::string& scratch, std::string_view& key) {
  bool more = false;
  if (!key_step(first, scratch, key, more)) return fail(std::move(error_));
  return more;
}

ReadStatus Reader::begin_array() { return status(enter_at(p_ + 1)); }

const char* Reader::element_at(const char* p, bool& first, bool& more) {
  p = skip_ws(p);
  if (p == end_) return fail_at(p, "EOF while parsing a list");
  if (*p == ']') {
    // "[...,]" is caught below, right after the comma.
    --depth_;
    first = false;
    more = false;
    return p + 1;
  }
  more = true;
  if (first) {
    first = false;
    return p;
  }
  if (*p != ',') return fail_on(p, "expected `,` or `]`");
  p = skip_ws(p + 1);
  if (p == end_) return fail_at(p, "EOF while parsing a value");
  if (*p == ']') return fail_on(p, "trailing comma");
  return p;
}

ReadResult<bool> Reader::next_element(bool& first) {
  bool more = false;
  if (!element_step(first, more)) return fail(std::move(error_));
  return more;
}

template <bool Build>
const char* Reader::value_at(const char* p, Value* out) {
  p = skip_ws(p);
  if (p == end_) return fail_at(p, "EOF while parsing a value");
  switch (*p) {
    case 'n':
      // A value being built is null already.
      return literal_at(p, "null", 4);
    case 't':
      if constexpr (Build) *out = Value(true);
      return literal_at(p, "true", 4);
    case 'f':
      if constexpr (Build) *out = Value(false);
      return literal_at(p, "false", 5);
    case '"': {
      if constexpr (Build) {
        if (const std::ptrdiff_t n = short_plain_string(p, end_); n >= 0) {
          out->emplace_string().append(p + 1, static_cast<std::size_t>(n));
          return p + n + 2;
        }
        std::string& s = out->emplace_string();
        const char* rb = nullptr;
        const char* re = nullptr;
        p = string_at<true>(p, &s, &rb, &re);
        if (p && rb) s.append(rb, static_cast<std::size_t>(re - rb));
        return p;
      } else {
        return string_at<false>(p, nullptr, nullptr, nullptr);
      }
    }
    case '[':
      return array_at<Build>(p, out);
    case '{':
      return object_at<Build>(p, out);
    default:
      if (*p == '-' || is_digit(*p)) {
        if constexpr (Build) {
          return number_at(p, *out);
        } else {
          // Validation still converts, so that a number out of range fails here too.
          Value ignored;
          return number_at(p, ignored);
        }
      }
      return fail_on(p, "expected value");
  }
}

template <bool Build>
const char* Reader::array_at(const char* p, Value* out) {
  p = enter_at(p + 1);
  if (!p) return nullptr;
  bool first = true;
  bool more = false;
  if constexpr (Build) {
    // Each element is read in place; nothing else touches this frame's array while it grows.
    // Room for a few entries from the first on spares the small containers most growth steps.
    Array& items = out->emplace_array();
    for (;;) {
      // Compact text, an element right after `[` or its comma, is taken here; anything else goes through
      // element_at.
      const char* q = first ? p : p + 1;
      if (end_ - q >= 1 && (first || *p == ',') && *q != ']' && !is_ws(*q)) {
        p = q;
        first = false;
      } else {
        p = element_at(p, first, more);
        if (!p) return nullptr;
        if (!more) return p;
      }
      if (items.empty()) items.reserve(4);
      items.emplace_back();
      p = value_at<true>(p, &items.back());
      if (!p) return nullptr;
    }
  } else {
    for (;;) {
      p = element_at(p, first, more);
      if (!p || !more) return p;
      p = value_at<false>(p, nullptr);
      if (!p) return nullptr;
    }
  }
}

template <bool Build>
const char* Reader::object_at(const char* p, Value* out) {
  p = enter_at(p + 1);
  if (!p) return nullptr;
  bool first = true;
  bool more = false;
  std::string scratch;
  std::string_view key;
  if constexpr (Build) {
    // Members are read in place, in input order. Repeated keys are rare: they are looked for only when the
    // filter says a key may repeat, and a repeat (or a large object) leaves the object to settle them as a
    // whole once it is read.
    Object& object = out->emplace_object();
    auto& members = object.members_;
    std::uint64_t seen = 0;
    bool settle = false;
    for (;;) {
      // Compact text, `"key":` (after its comma), is read here; anything else goes through key_at.
      const char* q = first ? p : p + 1;
      std::ptrdiff_t n = -1;
      if (end_ - p > 2 && *p == (first ? '"' : ',') && *q == '"') n = short_plain_string(q, end_);
      if (n >= 0 && end_ - q > n + 2 && q[n + 2] == ':') {
        key = std::string_view(q + 1, static_cast<std::size_t>(n));
        p = q + n + 3;
        first = false;
      } else {
        p = key_at(p, first, scratch, key, more);
        if (!p) return nullptr;
        if (!more) break;
      }
      if (!settle) {
        if (members.size() >= detail::kIndexedMembers) {
          settle = true;
        } else {
          const std::uint64_t bit = key_bit(key);
          if ((seen & bit) != 0) {
            for (const Member& earlier : members) settle = settle || earlier.key == key;
          }
          seen |= bit;
        }
      }
      if (members.empty()) members.reserve(detail::kCachedMembers);
      Member& m = members.emplace_back();
      m.key.append(key);
      p = value_at<true>(p, &m.value);
      if (!p) return nullptr;
    }
    if (settle) object.keep_first_places();
    return p;
  } else {
    for (;;) {
      p = key_at(p, first, scratch, key, more);
      if (!p || !more) return p;
      p = value_at<false>(p, nullptr);
      if (!p) return nullptr;
    }
  }
}

ReadResult<Value> Reader::read_value() {
  Value v;
  const char* q = value_at<true>(p_, &v);
  if (!q) return fail(std::move(error_));
  p_ = q;
  return v;
}

ReadResult<std::string_view> Reader::skip_value() {
  skip_ws();
  const char* start = p_;
  const char* q = value_at<false>(p_, nullptr);
  if (!q) return fail(std::move(error_));
  p_ = q;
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
