#pragma once
// What the chat-completions records share beyond the record framework: a present-or-null value as a kind of
// its own (the named readers and writers of nested records that take or give a Tristate), name-keyed maps
// whose read order is not kept, key classification and taking a record back out of a JSON object.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "json/record.hpp"

namespace norvane::json {

// A Tristate standing alone (not as a member): null reads as null, anything else as T. Absent and null are
// both written as null, since a caller that must leave an absent value out does not write it at all.
template <class T>
struct Codec<Tristate<T>> {
  template <class In>
  static ReadStatus read(In& in, Tristate<T>& out) {
    if (in.peek() == Peek::Null) {
      out.set_null();
      return in.read_null();
    }
    T value{};
    if (auto s = read_kind(in, value); !s) return s;
    out.emplace(std::move(value));
    return Unit{};
  }
  static void write(std::string& out, const Tristate<T>& v) {
    if (v.has_value()) write_kind(out, *v);
    else out.append("null");
  }
  static Value to_value(const Tristate<T>& v) { return v.has_value() ? kind_to_value(*v) : Value(); }
};

// A map from names to T whose input order is not kept: a name given twice holds its last value, and writers
// emit the names in the map's own (sorted) order.
template <class T>
struct Codec<std::map<std::string, T, std::less<>>> {
  using Map = std::map<std::string, T, std::less<>>;
  static constexpr Peek only_kind = Peek::Object;
  static constexpr std::string_view expected = "a map";
  template <class In>
  static ReadStatus read(In& in, Map& out) {
    if (in.peek() != Peek::Object) return fail(in.type_error(expected));
    out.clear();
    return in.each_member([&](std::string_view key, auto& value_in) -> ReadStatus {
      T value{};
      if (auto s = read_kind(value_in, value); !s) return s;
      out.insert_or_assign(std::string(key), std::move(value));
      return Unit{};
    });
  }
  static void write(std::string& out, const Map& m) {
    ObjectWriter w(out);
    for (const auto& [name, value] : m) write_kind(w.key(name), value);
    w.close();
  }
  static Value to_value(const Map& m) {
    Object o;
    o.reserve(m.size());
    for (const auto& [name, value] : m) o.append_unchecked(name, kind_to_value(value));
    return Value(std::move(o));
  }
};

}  // namespace norvane::json

namespace norvane::protocol::openai_compat {

template <class T>
using NameMap = std::map<std::string, T, std::less<>>;

// Takes `key` out of a JSON object (the last member moves into its place) and reads what it held: a missing
// key gives absent, null gives null, a record gives the value; a value that does not read also gives absent
// and is dropped, its failure unreported.
template <class R>
json::Tristate<R> take_tristate(json::Object& o, std::string_view key) {
  json::Value taken;
  if (!o.swap_take(key, &taken)) return {};
  if (taken.is_null()) return json::Tristate<R>::null();
  auto read = json::from_value<R>(taken);
  if (!read) return {};
  return std::move(*read);
}

}  // namespace norvane::protocol::openai_compat
