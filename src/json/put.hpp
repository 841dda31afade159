#pragma once
// Inserting one key into a JSON object under construction: a present key keeps its place and takes the new
// value; a new key is appended.
#include <string_view>

#include "json/value.hpp"

namespace norvane::json {

void json_put_string(Object& o, std::string_view key, std::string_view value);
void json_put_bool(Object& o, std::string_view key, bool value);

}  // namespace norvane::json
