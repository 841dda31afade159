#pragma once
// ASCII helpers for protocol text (HTTP names, URL schemes and hosts, percent-escapes, JSON string escapes): they
// look at no locale, as <cctype> does for every byte, and leave every byte above 0x7F alone.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace norvane::ascii {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

constexpr bool iequals(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit, or -1 when `c` is none.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL's unreserved characters, which percent-encoding leaves as they are.
constexpr bool unreserved(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// Every byte but the unreserved ones as `%XX`, in upper-case hex unless `lower_hex`.
inline std::string percent_encoded(std::string_view s, bool lower_hex = false) {
  const char* hex = lower_hex ? kLowerHexDigits : kUpperHexDigits;
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (unreserved(c)) {
      out += c;
    } else {
      const auto byte = static_cast<unsigned char>(c);
      out += '%';
      out += hex[byte >> 4];
      out += hex[byte & 0xF];
    }
  }
  return out;
}

// Each `%XX` as the byte XX; anything else, a `%` without two hex digits included, as it is.
inline std::string percent_decoded(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const int high = s[i] == '%' && i + 2 < s.size() ? hex_value(s[i + 1]) : -1;
    const int low = high >= 0 ? hex_value(s[i + 2]) : -1;
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// How a JSON string writes each byte: 0 for as it is, otherwise the letter after its backslash ('u' for the
// `\u00XX` form, in lower-case hex). `/` is written as it is. The JSON writer escapes by it, and the secrets
// enumerate the forms it gives a secret.
inline constexpr std::array<char, 256> kJsonEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// What each one-letter escape of a JSON string stands for; 0 for the letters that are not one (`u` included).
// The JSON reader reads by it, and the secrets read a text through it.
inline constexpr std::array<char, 256> kJsonUnescape = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < kJsonEscape.size(); ++c)
    if (const char letter = kJsonEscape[c]; letter != 0 && letter != 'u')
      t[static_cast<unsigned char>(letter)] = static_cast<char>(c);
  t['/'] = '/';  // written as it is, read either way
  return t;
}();

}  // namespace norvane::ascii
