#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/ascii.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvane::json {
namespace {

// Whether any of the eight bytes at p is below 0x20, a quote or a backslash. Bytes of 0x80 and above never are,
// which also keeps the borrows of the subtractions from flagging a byte that is not one.
bool word_needs_escape(const char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  std::uint64_t quote = w ^ (kOnes * '"');
  std::uint64_t backslash = w ^ (kOnes * '\\');
  return (((w - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) & ~w & kHigh) != 0;
}

#if defined(__SSE2__)
// One bit per byte of the sixteen at p that is below 0x20, a quote or a backslash.
unsigned block_escape_mask(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\'))),
                   _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x));  // x <= 0x1F
  return static_cast<unsigned>(_mm_movemask_epi8(special));
}
#endif

// The offset of the first byte of s from `from` on that needs an escape (a quote, a backslash or a byte below
// 0x20), or s.size() when none does.
std::size_t clean_run(std::string_view s, std::size_t from) {
  const char* p = s.data() + from;
  const char* end = s.data() + s.size();
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned mask = block_escape_mask(p);
    if (mask != 0) return static_cast<std::size_t>(p - s.data()) + __builtin_ctz(mask);
    p += 16;
  }
#endif
  while (end - p >= 8 && !word_needs_escape(p)) p += 8;
  for (; p != end; ++p)
    if (ascii::kJsonEscape[static_cast<unsigned char>(*p)] != 0) break;
  return static_cast<std::size_t>(p - s.data());
}

// Whether the `size` bytes at p, followed by at least sixteen bytes of padding that need no escape, hold a byte
// that needs one.
bool padded_needs_escape(const char* p, std::size_t size) {
#if defined(__SSE2__)
  for (std::size_t i = 0; i < size; i += 16)
    if (block_escape_mask(p + i) != 0) return true;
#else
  for (std::size_t i = 0; i < size; i += 8)
    if (word_needs_escape(p + i)) return true;
#endif
  return false;
}

// Output goes through a local buffer and reaches the string in large appends: a document is made of many
// small pieces, and appending each to the string costs more than writing it.
class Sink {
 public:
  static constexpr std::size_t kSize = 2048;

  explicit Sink(std::string& out) : out_(out) {}
  ~Sink() { flush(); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // At least `len` (at most kSize) writable bytes at the cursor; advance() commits what was written.
  char* room(std::size_t len) {
    if (kSize - n_ < len) flush();
    return buf_ + n_;
  }
  void advance(std::size_t len) { n_ += len; }
  void put(char c) { *room(1) = c, ++n_; }
  void put(const char* p, std::size_t len) {
    if (len > kSize / 4) {
      flush();
      out_.append(p, len);
      return;
    }
    std::memcpy(room(len), p, len);
    n_ += len;
  }
  void put(std::string_view s) { put(s.data(), s.size()); }
  // For a long piece: the string grows once instead of once per buffer.
  void expect(std::size_t len) { out_.reserve(out_.size() + n_ + len); }
  void flush() {
    out_.append(buf_, n_);
    n_ = 0;
  }

 private:
  std::string& out_;
  std::size_t n_ = 0;
  char buf_[kSize];
};

// Writes `before` (unless 0), s quoted, then `after` (unless 0).
void put_quoted(Sink& sink, char before, std::string_view s, char after) {
  constexpr std::size_t kShort = 256;
  constexpr char kPadding[16] = {'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a'};
  if (s.size() <= kShort) {
    // Most strings: copied at the cursor and checked there, over a padding, with no byte loop.
    char* d = sink.room(s.size() + 4 + sizeof kPadding);
    std::size_t n = 0;
    if (before) d[n++] = before;
    d[n++] = '"';
    if (!s.empty()) std::memcpy(d + n, s.data(), s.size());
    std::memcpy(d + n + s.size(), kPadding, sizeof kPadding);
    if (!padded_needs_escape(d + n, s.size())) {
      n += s.size();
      d[n++] = '"';
      if (after) d[n++] = after;
      sink.advance(n);
      return;
    }
  } else {
    sink.expect(s.size() + 4);
  }
  if (before) sink.put(before);
  sink.put('"');
  std::size_t run = 0;
  std::size_t clean = clean_run(s, 0);
  for (;;) {
    sink.put(s.data() + run, clean - run);
    if (clean == s.size()) break;
    auto c = static_cast<unsigned char>(s[clean]);
    char e = ascii::kJsonEscape[c];
    char* d = sink.room(6);
    d[0] = '\\';
    d[1] = e;
    if (e == 'u') {
      d[2] = '0';
      d[3] = '0';
      d[4] = ascii::kLowerHexDigits[c >> 4];
      d[5] = ascii::kLowerHexDigits[c & 0xF];
      sink.advance(6);
    } else {
      sink.advance(2);
    }
    run = clean + 1;
    clean = clean_run(s, run);
  }
  sink.put('"');
  if (after) sink.put(after);
}

template <class Int>
void put_integer(Sink& sink, Int i) {
  char* d = sink.room(24);
  sink.advance(static_cast<std::size_t>(std::to_chars(d, d + 24, i).ptr - d));
}

// The library's form of a finite double, written at d (at most 32 bytes); returns its length.
std::size_t format_finite_f64(char* d, double x) {
  char* const start = d;
  if (x == 0.0) {
    std::memcpy(d, "-0.0", 4);
    return std::signbit(x) ? 4 : (std::memcpy(d, "0.0", 3), 3);
  }
  // Shortest round-trip digits come from the scientific form "d.ddde+XX"; re-lay them out.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    *d++ = '-';
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  int e = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);
  auto copy = [&](const char* from, int len) {
    std::memcpy(d, from, static_cast<std::size_t>(len));
    d += len;
  };
  auto zeros = [&](int len) {
    std::memset(d, '0', static_cast<std::size_t>(len));
    d += len;
  };

  if (e >= -5 && e <= 15) {
    if (n <= e + 1) {
      copy(digits, n);
      zeros(e + 1 - n);
      copy(".0", 2);
    } else if (e >= 0) {
      copy(digits, e + 1);
      *d++ = '.';
      copy(digits + e + 1, n - e - 1);
    } else {
      copy("0.", 2);
      zeros(-e - 1);
      copy(digits, n);
    }
  } else {
    *d++ = digits[0];
    if (n > 1) {
      *d++ = '.';
      copy(digits + 1, n - 1);
    }
    *d++ = 'e';
    *d++ = e < 0 ? '-' : '+';
    d = std::to_chars(d, d + 4, e < 0 ? -e : e).ptr;
  }
  return static_cast<std::size_t>(d - start);
}

void put_f64(Sink& sink, double x) {
  if (!std::isfinite(x)) {
    sink.put("null", 4);
    return;
  }
  char* d = sink.room(32);
  sink.advance(format_finite_f64(d, x));
}

void put_value(Sink& sink, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: sink.put("null", 4); return;
    case Value::Kind::Bool: v.as_bool() ? sink.put("true", 4) : sink.put("false", 5); return;
    case Value::Kind::U64: put_integer(sink, v.as_u64()); return;
    case Value::Kind::I64: put_integer(sink, v.as_i64()); return;
    case Value::Kind::F64: put_f64(sink, v.as_f64()); return;
    case Value::Kind::String: put_quoted(sink, 0, v.as_string(), 0); return;
    case Value::Kind::Array: {
      const Array& items = v.as_array();
      if (items.empty()) {
        sink.put("[]", 2);
        return;
      }
      char separator = '[';
      for (const Value& item : items) {
        sink.put(separator);
        separator = ',';
        put_value(sink, item);
      }
      sink.put(']');
      return;
    }
    case Value::Kind::Object: {
      const Object& members = v.as_object();
      if (members.empty()) {
        sink.put("{}", 2);
        return;
      }
      char separator = '{';
      for (const Member& m : members) {
        put_quoted(sink, separator, m.key, ':');
        separator = ',';
        put_value(sink, m.value);
      }
      sink.put('}');
      return;
    }
  }
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  // A record's strings arrive one at a time: one that needs no escape goes straight into the string.
  if (clean_run(s, 0) == s.size()) {
    out.reserve(out.size() + s.size() + 2);
    out.push_back('"');
    out.append(s);
    out.push_back('"');
    return;
  }
  Sink sink(out);
  put_quoted(sink, 0, s, 0);
}

void append_key(std::string& out, bool first, std::string_view key) {
  Sink sink(out);
  put_quoted(sink, first ? 0 : ',', key, ':');
}

void append_u64(std::string& out, std::uint64_t u) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, r.ptr);
}

void append_i64(std::string& out, std::int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void append_f64(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
    return;
  }
  char buf[32];
  out.append(buf, format_finite_f64(buf, d));
}

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

void append_value(std::string& out, const Value& v) {
  Sink sink(out);
  put_value(sink, v);
}

std::string to_string(const Value& v) {
  std::string s;
  append_value(s, v);
  return s;
}

void json_write_string(ObjectWriter& w, std::string_view key, std::string_view value) {
  append_quoted(w.key(key), value);
}
void json_write_opt_string(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value) {
  if (value) append_quoted(w.key(key), *value);
  else w.key(key).append("null");
}

}  // namespace norvane::json
