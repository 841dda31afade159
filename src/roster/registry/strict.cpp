/*
 * Builds the wording shared by the strict readers' error messages, and writes a double in plain
 * positional notation for use as a found value. `expected_names` formats a list of accepted names
 * that the unknown-field and unknown-variant messages append after their quoted name.
 */
#include "roster/registry/strict.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace norvane::registry {

std::string expected_names(std::span<const std::string_view> names) {
  std::string s;
  // Three or more names get the "one of " prefix, two are joined with " or ", and one stands
  // alone, e.g. {a, b} gives "`a` or `b`".
  if (names.size() >= 3) s = "one of ";
  std::size_t i = 0;
  for (std::string_view name : names) {
    if (i > 0) s += names.size() == 2 ? " or " : ", ";
    s += '`';
    s += name;
    s += '`';
    ++i;
  }
  return s;
}

namespace {
// This wraps `name` in backticks between `head` and `tail`, e.g. ("missing field", "x") gives
// "missing field `x`".
std::string quoted(std::string_view head, std::string_view name, std::string_view tail = {}) {
  std::string s(head);
  s += " `";
  s += name;
  s += '`';
  s += tail;
  return s;
}
}  // namespace

std::string missing_field(std::string_view field) { return quoted("missing field", field); }
std::string duplicate_field(std::string_view field) { return quoted("duplicate field", field); }

std::string unknown_field(std::string_view field, std::string_view expected) {
  return quoted("unknown field", field, ", expected ") + std::string(expected);
}

std::string unknown_variant(std::string_view variant, std::string_view expected) {
  return quoted("unknown variant", variant, ", expected ") + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string s = "invalid value: ";
  s += found;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length(std::size_t count, std::string_view expected) {
  std::string s = "invalid length ";
  s += std::to_string(count);
  s += ", expected ";
  s += expected;
  return s;
}

std::string float_with_point(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // The scientific form carries the shortest round-trip digits; lay them out positionally.
  char buf[40];
  // The scientific form holds each significant digit, with one digit before its point, e.g. 1e20
  // gives "1e+20" and 0.0000001 gives "1e-07".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  // `atoi` accepts the signed exponent text such as "+20" or "-07".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  // The value is 0.digits * 10^(exponent + 1).
  long point = static_cast<long>(exponent) + 1;
  // A point at or before the first digit needs leading zeros, e.g. "1e-07" has exponent -7 and
  // point -6, giving "0." plus six zeros plus "1", that is 0.0000001.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    out += ".0";
  } else {
    // Otherwise the point falls inside the digits, e.g. "1.5e+00" gives digits "15", point 1 and
    // "1.5".
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace norvane::registry
