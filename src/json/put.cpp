#include "json/put.hpp"

namespace norvane::json {

void json_put_string(Object& o, std::string_view key, std::string_view value) { o.put(key, Value(value)); }
void json_put_str(Object& o, std::string_view key, std::string_view value) { json_put_string(o, key, value); }
void json_put_opt_string(Object& o, std::string_view key, const std::optional<std::string>& value) {
  o.put(key, value ? Value(*value) : Value());
}
void json_put_tristate_string(Object& o, std::string_view key, const Tristate<std::string>& value) {
  o.put(key, value.has_value() ? Value(*value) : Value());
}
void json_put_bool(Object& o, std::string_view key, bool value) { o.put(key, Value(value)); }
void json_put_strict(Object& o, const Tristate<bool>& value) {
  o.put("strict", value.has_value() ? Value(*value) : Value());
}
void json_put_opt_f64(Object& o, std::string_view key, std::optional<double> value) {
  // Value(double) already turns a non-finite number into null.
  o.put(key, value ? Value(*value) : Value());
}
void json_put_opt_u32(Object& o, std::string_view key, std::optional<std::uint32_t> value) {
  o.put(key, value ? Value(std::uint64_t{*value}) : Value());
}
void json_put_u32(Object& o, std::string_view key, std::uint32_t value) { o.put(key, Value(std::uint64_t{value})); }
void json_put_u64(Object& o, std::string_view key, std::uint64_t value) { o.put(key, Value(value)); }
void json_put_opt_value(Object& o, std::string_view key, const std::optional<Value>& value) {
  o.put(key, value ? *value : Value());
}

}  // namespace norvane::json
