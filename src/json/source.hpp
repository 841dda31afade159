#pragma once
// The two places a record can be read from: JSON text (through a Reader, failures carry positions) and a JSON
// value (failures carry none). The record framework is written once against this interface.
#include <string>
#include <string_view>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace norvane::json {

enum class Peek { Null, Bool, Number, String, Array, Object, End, Invalid };

std::string type_message(std::string_view found, std::string_view expected);

class TextIn {
 public:
  explicit TextIn(Reader& r) : r_(r) {}
  static constexpr bool kFromText = true;

  Reader& reader() { return r_; }

  Peek peek() {
    switch (r_.peek()) {
      case '\0': return r_.at_end() ? Peek::End : Peek::Invalid;
      case 'n': return Peek::Null;
      case 't': case 'f': return Peek::Bool;
      case '"': return Peek::String;
      case '[': return Peek::Array;
      case '{': return Peek::Object;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Peek::Number;
      default: return Peek::Invalid;
    }
  }
  ReadStatus read_null() { return r_.read_null(); }
  ReadResult<bool> read_bool() { return r_.read_bool(); }
  ReadResult<Value> read_number() { return r_.read_number(); }
  ReadStatus read_string(std::string& out) { return r_.read_string_into(out); }
  ReadResult<Value> read_value() { return r_.read_value(); }

  // Calls f(TextIn&) for each element; the array is consumed afterwards.
  template <class F>
  ReadStatus each_element(F&& f) {
    if (auto s = r_.begin_array(); !s) return s;
    bool first = true;
    for (;;) {
      bool more = false;
      if (!r_.next_element_step(first, more)) return fail(r_.take_error());
      if (!more) return Unit{};
      if (auto s = f(*this); !s) return s;
    }
  }
  // Calls f(key, TextIn&) for each member in input order; the object is consumed afterwards.
  template <class F>
  ReadStatus each_member(F&& f) {
    if (auto s = r_.begin_object(); !s) return s;
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      bool more = false;
      if (!r_.next_key_step(first, scratch, key, more)) return fail(r_.take_error());
      if (!more) return Unit{};
      if (auto s = f(key, *this); !s) return s;
    }
  }

  // Reports that the value at the cursor is not what `expected` names. Scalars are consumed first so the
  // message can quote them; an array or object is named at its opening bracket.
  ReadError type_error(std::string_view expected);
  ReadError value_error(const Value& found, std::string_view expected);
  // A failure at the current position (after everything consumed so far).
  ReadError error(std::string message) { return r_.fail_here(std::move(message)); }

  // An untagged union holds its input once and lets each alternative try it.
  struct Capture {
    std::string_view span;
    int depth;
    template <class F>
    auto attempt(F&& f) const {
      Reader sub(span, depth);
      TextIn in(sub);
      return f(in);
    }
  };
  ReadResult<Capture> capture() {
    int depth = r_.depth();
    auto span = r_.skip_value();
    if (!span) return fail(std::move(span).error());
    return Capture{*span, depth};
  }

 private:
  Reader& r_;
};

class ValueIn {
 public:
  explicit ValueIn(const Value& v) : v_(v) {}
  static constexpr bool kFromText = false;

  const Value& value() const { return v_; }

  Peek peek() const {
    switch (v_.kind()) {
      case Value::Kind::Null: return Peek::Null;
      case Value::Kind::Bool: return Peek::Bool;
      case Value::Kind::U64: case Value::Kind::I64: case Value::Kind::F64: return Peek::Number;
      case Value::Kind::String: return Peek::String;
      case Value::Kind::Array: return Peek::Array;
      case Value::Kind::Object: return Peek::Object;
    }
    return Peek::Invalid;
  }
  ReadStatus read_null() { return Unit{}; }
  ReadResult<bool> read_bool() { return v_.as_bool(); }
  ReadResult<Value> read_number() { return v_; }
  ReadStatus read_string(std::string& out) {
    out = v_.as_string();
    return Unit{};
  }
  ReadResult<Value> read_value() { return v_; }

  template <class F>
  ReadStatus each_element(F&& f) {
    for (const Value& item : v_.as_array()) {
      ValueIn in(item);
      if (auto s = f(in); !s) return s;
    }
    return Unit{};
  }
  template <class F>
  ReadStatus each_member(F&& f) {
    for (const Member& m : v_.as_object()) {
      ValueIn in(m.value);
      if (auto s = f(std::string_view(m.key), in); !s) return s;
    }
    return Unit{};
  }

  ReadError type_error(std::string_view expected) const;
  ReadError value_error(const Value& found, std::string_view expected) const;
  ReadError error(std::string message) const { return ReadError{std::move(message)}; }

  struct Capture {
    const Value* v;
    template <class F>
    auto attempt(F&& f) const {
      ValueIn in(*v);
      return f(in);
    }
  };
  ReadResult<Capture> capture() const { return Capture{&v_}; }

 private:
  const Value& v_;
};

}  // namespace norvane::json
