#include "json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  for (; p != end; ++p) {
    char e = kEscape[static_cast<unsigned char>(*p)];
    if (e == 0) continue;
    out.append(run, p);
    out.push_back('\\');
    out.push_back(e);
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      auto c = static_cast<unsigned char>(*p);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    run = p + 1;
  }
  out.append(run, end);
  out.push_back('"');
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
