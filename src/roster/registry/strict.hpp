#pragma once
// The messages shared by the two strict readers, the roster's (YAML) and the client configuration's (JSON).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace norvane::registry {

// "`a`", "`a` or `b`", or "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

std::string missing_field(std::string_view field);
std::string duplicate_field(std::string_view field);
// "unknown field `{}`, expected {}" with `expected` already formatted by expected_names.
std::string unknown_field(std::string_view field, std::string_view expected);
std::string unknown_variant(std::string_view variant, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// "invalid length {count}, expected {expected}"
std::string invalid_length(std::size_t count, std::string_view expected);

// A double as a found value names it: all its shortest round-trip digits in plain positional notation, ".0"
// appended when that has no decimal point (1.0, 100000000000000000000.0, 0.0000001), or inf, -inf, NaN.
std::string float_with_point(double d);

}  // namespace norvane::registry
