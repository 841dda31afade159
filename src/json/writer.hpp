#pragma once
// Compact JSON text: no whitespace, keys in stored order, the library's exact escapes and number forms.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/tristate.hpp"
#include "json/value.hpp"

namespace norvane::json {

// Appends the shortest round-trip text of a finite double in the library's form (1.0, 0.00025, 1e+16, 1.5e-7);
// a non-finite value is written as null.
void append_f64(std::string& out, double d);
std::string format_f64(double d);
void append_u64(std::string& out, std::uint64_t u);
void append_i64(std::string& out, std::int64_t i);
// Appends `s` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view s);
// Appends an object member's key: a comma unless it is the first member, the quoted key and a colon.
void append_key(std::string& out, bool first, std::string_view key);
void append_value(std::string& out, const Value& v);
std::string to_string(const Value& v);

// Writes one object member by member: a comma before every member but the first.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::string& out) : out_(out) { out_.push_back('{'); }
  // Continues an object whose opening brace (and perhaps some members) the caller already wrote.
  ObjectWriter(std::string& out, bool has_members) : out_(out), first_(!has_members) {}
  void close() { out_.push_back('}'); }

  // Writes the separator and the key; the caller appends the value next.
  std::string& key(std::string_view k) {
    append_key(out_, first_, k);
    first_ = false;
    return out_;
  }
  // The same for a key known to need no escape, given as `,"key":` (a record's declared keys, spelled out once
  // at compile time): one append, no scan.
  std::string& plain_key(std::string_view comma_quoted_key) {
    if (first_) comma_quoted_key.remove_prefix(1);
    first_ = false;
    out_.append(comma_quoted_key);
    return out_;
  }
  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Member writers for JSON text. None leaves a member out: callers test absent fields before calling.
void json_write_string(ObjectWriter& w, std::string_view key, std::string_view value);
void json_write_opt_string(ObjectWriter& w, std::string_view key, const std::optional<std::string>& value);

}  // namespace norvane::json
