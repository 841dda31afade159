#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace norvane::json {
namespace {

// 0: copy the byte as is; otherwise the escape letter ('u' for the \u00XX form).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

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
    if (kEscape[static_cast<unsigned char>(*p)] != 0) break;
  return static_cast<std::size_t>(p - s.data());
}

// Appends `before` (unless 0), s quoted, then `after` (unless 0). Most strings and keys need no escape and are
// short: they go out in one append.
void append_quoted_between(std::string& out, char before, std::string_view s, char after) {
  constexpr std::size_t kShort = 120;
  constexpr std::size_t kStage = 512;
  if (s.size() <= kShort) {
    // Copied first and checked in the copy, a word at a time, over a padding of plain bytes: no byte loop.
    char buf[kShort + 4 + 16];
    std::size_t n = 0;
    if (before) buf[n++] = before;
    buf[n++] = '"';
    char* text = buf + n;
    if (!s.empty()) std::memcpy(text, s.data(), s.size());
    std::memcpy(text + s.size(), "aaaaaaaaaaaaaaaa", 16);
    bool clean = true;
#if defined(__SSE2__)
    for (std::size_t i = 0; i < s.size() && clean; i += 16) clean = block_escape_mask(text + i) == 0;
#else
    for (std::size_t i = 0; i < s.size() && clean; i += 8) clean = !word_needs_escape(text + i);
#endif
    if (clean) {
      n += s.size();
      buf[n++] = '"';
      if (after) buf[n++] = after;
      out.append(buf, n);
      return;
    }
  }
  // Output is staged in a local buffer and goes out in few appends; a long clean run goes straight out.
  if (s.size() > kStage) out.reserve(out.size() + s.size() + 4);
  char stage[kStage];
  std::size_t n = 0;
  auto flush = [&] {
    out.append(stage, n);
    n = 0;
  };
  if (before) stage[n++] = before;
  stage[n++] = '"';
  std::size_t run = 0;
  std::size_t clean = clean_run(s, 0);
  for (;;) {
    std::size_t len = clean - run;
    if (len > kStage - n) {
      flush();
      if (len > kStage) {
        out.append(s.data() + run, len);
        len = 0;
      }
    }
    if (len != 0) {
      std::memcpy(stage + n, s.data() + run, len);
      n += len;
    }
    if (clean == s.size()) break;
    if (kStage - n < 6) flush();
    auto c = static_cast<unsigned char>(s[clean]);
    char e = kEscape[c];
    stage[n++] = '\\';
    stage[n++] = e;
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      stage[n++] = '0';
      stage[n++] = '0';
      stage[n++] = kHex[c >> 4];
      stage[n++] = kHex[c & 0xF];
    }
    run = clean + 1;
    clean = clean_run(s, run);
  }
  if (kStage - n < 2) flush();
  stage[n++] = '"';
  if (after) stage[n++] = after;
  flush();
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) { append_quoted_between(out, 0, s, 0); }

void append_key(std::string& out, bool first, std::string_view key) {
  append_quoted_between(out, first ? 0 : ',', key, ':');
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
  if (d == 0.0) {
    out.append(std::signbit(d) ? "-0.0" : "0.0");
    return;
  }
  // Shortest round-trip digits come from the scientific form "d.ddde+XX"; re-lay them out.
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[n++] = *p;
  ++p;  // 'e'
  int e = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, e);

  if (e >= -5 && e <= 15) {
    if (n <= e + 1) {
      out.append(digits, static_cast<std::size_t>(n));
      out.append(static_cast<std::size_t>(e + 1 - n), '0');
      out.append(".0");
    } else if (e >= 0) {
      out.append(digits, static_cast<std::size_t>(e + 1));
      out.push_back('.');
      out.append(digits + e + 1, static_cast<std::size_t>(n - e - 1));
    } else {
      out.append("0.");
      out.append(static_cast<std::size_t>(-e - 1), '0');
      out.append(digits, static_cast<std::size_t>(n));
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, static_cast<std::size_t>(n - 1));
  }
  out.push_back('e');
  out.push_back(e < 0 ? '-' : '+');
  append_u64(out, static_cast<std::uint64_t>(e < 0 ? -e : e));
}

std::string format_f64(double d) {
  std::string s;
  append_f64(s, d);
  return s;
}

void append_value(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: out.append("null"); return;
    case Value::Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Value::Kind::U64: append_u64(out, v.as_u64()); return;
    case Value::Kind::I64: append_i64(out, v.as_i64()); return;
    case Value::Kind::F64: append_f64(out, v.as_f64()); return;
    case Value::Kind::String: append_quoted(out, v.as_string()); return;
    case Value::Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::Object: {
      ObjectWriter w(out);
      for (const Member& m : v.as_object()) append_value(w.key(m.key), m.value);
      w.close();
      return;
    }
  }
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
void json_write_tristate_string(ObjectWriter& w, std::string_view key, const Tristate<std::string>& value) {
  if (value.has_value()) append_quoted(w.key(key), *value);
  else w.key(key).append("null");
}
void json_write_u32(ObjectWriter& w, std::string_view key, std::uint32_t value) { append_u64(w.key(key), value); }
void json_write_opt_u32(ObjectWriter& w, std::string_view key, std::optional<std::uint32_t> value) {
  if (value) append_u64(w.key(key), *value);
  else w.key(key).append("null");
}
void json_write_value(ObjectWriter& w, std::string_view key, const Value& value) { append_value(w.key(key), value); }

}  // namespace norvane::json
