#pragma once
// Inserting one key into a JSON object under construction: a present key keeps its place and takes the new
// value; a new key is appended. None of these leaves a key out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/tristate.hpp"
#include "json/value.hpp"

namespace norvane::json {

void json_put_string(Object& o, std::string_view key, std::string_view value);
void json_put_str(Object& o, std::string_view key, std::string_view value);
void json_put_opt_string(Object& o, std::string_view key, const std::optional<std::string>& value);
void json_put_tristate_string(Object& o, std::string_view key, const Tristate<std::string>& value);
void json_put_bool(Object& o, std::string_view key, bool value);
// The key is always "strict"; callers pass a present value (null or a bool).
void json_put_strict(Object& o, const Tristate<bool>& value);
void json_put_opt_f64(Object& o, std::string_view key, std::optional<double> value);
void json_put_opt_u32(Object& o, std::string_view key, std::optional<std::uint32_t> value);
void json_put_u32(Object& o, std::string_view key, std::uint32_t value);
void json_put_u64(Object& o, std::string_view key, std::uint64_t value);
void json_put_opt_value(Object& o, std::string_view key, const std::optional<Value>& value);

}  // namespace norvane::json
