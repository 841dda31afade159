#pragma once
// A pull reader over JSON text. It tracks only the byte offset; line and column are worked out from the
// offset when a failure is reported. Nesting depth is counted as it goes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/limits.hpp"
#include "base/result.hpp"
#include "json/value.hpp"

namespace norvane::json {

struct ReadError {
  std::string message;
  // Where the reader stood, for failures read from text; line 1-based, column in bytes.
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // "{message} at line {line} column {column}", or the message alone when there is no position.
  std::string display() const;
};

template <class T>
using ReadResult = Expected<T, ReadError>;
using ReadStatus = Expected<Unit, ReadError>;

// The line/column pair of a byte offset: the column counts the bytes of the line before the offset.
ReadError error_at(std::string_view text, std::size_t consumed, std::string message);

class Reader {
 public:
  explicit Reader(std::string_view text, int depth = 0) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), depth_(depth) {}

  std::string_view text() const noexcept { return {begin_, static_cast<std::size_t>(end_ - begin_)}; }

  // A place to come back to: a reader that tries one way of reading and, failing, reads again another way.
  struct Mark {
    const char* p;
    int depth;
  };
  Mark mark() const noexcept { return {p_, depth_}; }
  void rewind(Mark m) noexcept {
    p_ = m.p;
    depth_ = m.depth;
  }
  std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
  int depth() const noexcept { return depth_; }

  // Skips whitespace and returns the next byte without consuming it; 0 at the end of the input.
  char peek() noexcept {
    skip_ws();
    return p_ == end_ ? '\0' : *p_;
  }
  bool at_end() noexcept {
    skip_ws();
    return p_ == end_;
  }

  // A failure noticed at the current position (everything before it consumed).
  ReadError fail_here(std::string message) const { return error_at(text(), offset(), std::move(message)); }
  // A failure at the byte just peeked: the column includes it (or, at the end, runs to the last byte).
  ReadError fail_at_peeked(std::string message) const {
    return error_at(text(), p_ == end_ ? offset() : offset() + 1, std::move(message));
  }

  // Whole values.
  ReadResult<Value> read_value();
  // Validates the next value without building it and returns its bytes (for untagged unions).
  ReadResult<std::string_view> skip_value();
  // After the top-level value: only whitespace may follow.
  ReadStatus finish();

  // Scalars. Each expects the next token to be of its kind (callers peek first).
  ReadStatus read_null();
  ReadResult<bool> read_bool();
  // A number classified as u64, negative i64 or f64.
  ReadResult<Value> read_number();
  // A string: a view of the text when it holds no escapes, else of `scratch`.
  ReadResult<std::string_view> read_string(std::string& scratch);
  ReadStatus read_string_into(std::string& out);

  // Objects: begin_object consumes '{'; next_key yields each key (false after the closing brace, which it
  // consumes) and leaves the reader at the member's value. `first` is the caller's per-object state, true
  // before the first call.
  ReadStatus begin_object();
  ReadResult<bool> next_key(bool& first, std::string& scratch, std::string_view& key);
  // Arrays: begin_array consumes '['; next_element reports whether an element follows (false after ']').
  ReadStatus begin_array();
  ReadResult<bool> next_element(bool& first);
  // The same two steps without a result object, for loops that run once per member or element: false on a
  // failure, which take_error() then gives.
  bool next_key_step(bool& first, std::string& scratch, std::string_view& key, bool& more) {
    return key_step(first, scratch, key, more);
  }
  bool next_element_step(bool& first, bool& more) { return element_step(first, more); }
  ReadError take_error() { return std::move(error_); }

 private:
  static bool is_ws(char c) noexcept {
    const auto u = static_cast<unsigned char>(c);
    return u <= ' ' && ((std::uint64_t{1} << u) & ((1ull << ' ') | (1ull << '\n') | (1ull << '\r') | (1ull << '\t')));
  }
  const char* skip_ws(const char* p) const noexcept {
    while (p != end_ && is_ws(*p)) ++p;
    return p;
  }
  void skip_ws() noexcept { p_ = skip_ws(p_); }

  // The steps below work on a cursor of their own, kept in a register, and give back where they stopped, or
  // null after recording a failure in error_; p_ moves only between steps. They pass a pointer instead of a
  // result object on the recursive hot path.
  bool failed(std::size_t consumed, const char* message);
  // A failure with everything before `p` consumed; at the byte `p` stands on (the column includes it).
  const char* fail_at(const char* p, const char* message) {
    failed(static_cast<std::size_t>(p - begin_), message);
    return nullptr;
  }
  const char* fail_on(const char* p, const char* message) {
    failed(static_cast<std::size_t>(p - begin_) + (p == end_ ? 0 : 1), message);
    return nullptr;
  }
  ReadStatus status(const char* p);
  template <bool Build>
  const char* value_at(const char* p, Value* out);
  // The containers, kept out of value_at so that a scalar's step stays small.
  template <bool Build>
  const char* array_at(const char* p, Value* out);
  template <bool Build>
  const char* object_at(const char* p, Value* out);
  template <bool Build>
  const char* string_at(const char* p, std::string* out, const char** raw_begin, const char** raw_end);
  const char* literal_at(const char* p, const char* word, std::size_t n);
  const char* escape_at(const char* p, char** out);
  const char* number_at(const char* p, Value& out);
  const char* enter_at(const char* p);
  const char* key_at(const char* p, bool& first, std::string& scratch, std::string_view& key, bool& more);
  const char* element_at(const char* p, bool& first, bool& more);
  bool key_step(bool& first, std::string& scratch, std::string_view& key, bool& more) {
    const char* q = key_at(p_, first, scratch, key, more);
    if (!q) return false;
    p_ = q;
    return true;
  }
  bool element_step(bool& first, bool& more) {
    const char* q = element_at(p_, first, more);
    if (!q) return false;
    p_ = q;
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_;
  ReadError error_;
};

// Reads one whole JSON text (whitespace allowed around it) into a value.
ReadResult<Value> parse(std::string_view text);

// The text naming a found value in "invalid type" messages: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_text(const Value& v);
std::string found_string(std::string_view s);

}  // namespace norvane::json
