/*
 * Wraps each string or bool in a Value and puts it under the key.
 */
#include "json/put.hpp"

namespace norvane::json {

void json_put_string(Object& o, std::string_view key, std::string_view value) { o.put(key, Value(value)); }
void json_put_bool(Object& o, std::string_view key, bool value) { o.put(key, Value(value)); }

}  // namespace norvane::json
