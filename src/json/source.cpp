/*
 * Builds "invalid type" and "invalid value" messages and turns them into ReadErrors for both
 * inputs: TextIn failures go through its Reader for a position, while ValueIn failures carry only
 * the message.
 */
#include "json/source.hpp"

namespace norvane::json {

std::string type_message(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return m;
}

namespace {
std::string value_message(const Value& found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found_text(found);
  m += ", expected ";
  m += expected;
  return m;
}
}  // namespace

ReadError TextIn::type_error(std::string_view expected) {
  // An array or object is named at its opening bracket without being consumed.
  switch (peek()) {
    case Peek::Array: return r_.fail_at_peeked(type_message("sequence", expected));
    case Peek::Object: return r_.fail_at_peeked(type_message("map", expected));
    default: break;
  }
  // A scalar is read so the message can quote it; if that read fails, its own error is returned
  // instead.
  auto v = r_.read_value();
  if (!v) return std::move(v).error();
  return r_.fail_here(type_message(found_text(*v), expected));
}

ReadError TextIn::value_error(const Value& found, std::string_view expected) {
  return r_.fail_here(value_message(found, expected));
}

ReadError ValueIn::type_error(std::string_view expected) const {
  return ReadError{type_message(found_text(v_), expected)};
}

ReadError ValueIn::value_error(const Value& found, std::string_view expected) const {
  return ReadError{value_message(found, expected)};
}

}  // namespace norvane::json
