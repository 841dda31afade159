#pragma once
// The record framework. A record is plain data ending in `extra`, plus one table:
//
//   template <> struct json::Record<Point> {
//     static constexpr std::string_view name = "Point";            // "struct Point" in messages
//     static constexpr auto fields = json::fields(
//         json::field<"x">(&Point::x),                              // plain member: required
//         json::field<"label">(&Point::label, json::write_null_when_absent),  // std::optional: optional
//         json::field<"weight">(&Point::weight));                  // json::Tristate: absent / null / value
//   };
//
// From the table come the reader from text, the reader from a value, the writer to text and the writer into a
// value, so key order, null handling and `extra` agree between them by construction. Departures from the
// common rules are field options; value kinds are `Codec` specialisations, which other headers may add to.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/put.hpp"
#include "json/reader.hpp"
#include "json/source.hpp"
#include "json/tristate.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace norvane::json {

// ---- tables ------------------------------------------------------------------------------------------------

template <std::size_t N>
struct Key {
  char chars[N]{};
  constexpr Key(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) chars[i] = s[i];
  }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

// Field options.
enum : unsigned {
  kWriteNullWhenAbsent = 1u << 0,  // an absent optional is written as null instead of left out
  kDefaulted = 1u << 1,            // a missing key keeps the member's default instead of failing
  kNullIsValue = 1u << 2,          // an optional's null goes to its kind's reader instead of reading as absent
};
template <unsigned Bits>
struct FieldOption {
  static constexpr unsigned bits = Bits;
};
inline constexpr FieldOption<kWriteNullWhenAbsent> write_null_when_absent{};
inline constexpr FieldOption<kDefaulted> defaulted{};
inline constexpr FieldOption<kNullIsValue> null_is_value{};

// `,"key":` for a declared key, which the writer appends whole. Declared keys are plain ASCII names.
template <Key K>
struct WrittenKey {
  static constexpr std::size_t size = K.view().size() + 4;
  static constexpr std::array<char, size> chars = [] {
    std::array<char, size> a{};
    a[0] = ',';
    a[1] = '"';
    for (std::size_t i = 0; i < K.view().size(); ++i) {
      char c = K.view()[i];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) throw "a declared key needs no escape";
      a[i + 2] = c;
    }
    a[size - 2] = '"';
    a[size - 1] = ':';
    return a;
  }();
  static constexpr std::string_view view{chars.data(), size};
};

template <Key K, class R, class M, unsigned Flags>
struct Field {
  using record_type = R;
  using member_type = M;
  static constexpr std::string_view key = K.view();
  static constexpr std::string_view written_key = WrittenKey<K>::view;
  static constexpr unsigned flags = Flags;
  M R::*member;
};

template <Key K, class R, class M, class... Options>
constexpr auto field(M R::*member, Options...) {
  return Field<K, R, M, (Options::bits | ... | 0u)>{member};
}

template <class... Fs>
constexpr auto fields(Fs... fs) {
  return std::tuple<Fs...>{fs...};
}

// Specialised per record: `name` and `fields`. The record has a `json::Object extra` member.
template <class T>
struct Record;
// Specialised per untagged union: `name`. The union type holds `std::variant<...> value`, alternatives tried
// in declared order; an alternative of kind json::Value accepts anything.
template <class T>
struct Untagged;
// Specialised per tagged union: `name` and `tags` (one per declared alternative, in order). The union type
// holds `std::variant<Records..., Value> value`, the last alternative keeping an unknown or empty tag whole.
template <class T>
struct Tagged;

template <class T>
concept IsRecord = requires { Record<T>::fields; Record<T>::name; };
template <class T>
concept IsUntagged = requires { Untagged<T>::name; };
template <class T>
concept IsTagged = requires { Tagged<T>::tags; };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsTristateT : std::false_type {};
template <class T>
struct IsTristateT<Tristate<T>> : std::true_type {};

// "struct Name" for records. Never destroyed: replies may still be read while the process exits.
template <class T>
inline const std::string& record_expected() {
  static const std::string& text = *new std::string("struct " + std::string(Record<T>::name));
  return text;
}

// ---- value kinds --------------------------------------------------------------------------------------------

template <class T>
struct Codec;

template <class T, class In>
ReadStatus read_kind(In& in, T& out) {
  return Codec<T>::read(in, out);
}
template <class T>
void write_kind(std::string& out, const T& v) {
  Codec<T>::write(out, v);
}
template <class T>
Value kind_to_value(const T& v) {
  return Codec<T>::to_value(v);
}

template <>
struct Codec<std::string> {
  static constexpr std::string_view expected = "a string";
  template <class In>
  static ReadStatus read(In& in, std::string& out) {
    if (in.peek() != Peek::String) return fail(in.type_error(expected));
    return in.read_string(out);
  }
  static void write(std::string& out, const std::string& v) { append_quoted(out, v); }
  static Value to_value(const std::string& v) { return Value(v); }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expected = "a boolean";
  template <class In>
  static ReadStatus read(In& in, bool& out) {
    if (in.peek() != Peek::Bool) return fail(in.type_error(expected));
    auto b = in.read_bool();
    if (!b) return fail(std::move(b).error());
    out = *b;
    return Unit{};
  }
  static void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
  static Value to_value(bool v) { return Value(v); }
};

// Unsigned integers: a larger or negative integer is an invalid value; a float (or -0, or an integer beyond
// the 64-bit ranges, which the reader keeps as a float) is an invalid type.
template <class U, std::uint64_t Max, const char* Expected>
struct UnsignedCodec {
  template <class In>
  static ReadStatus read(In& in, U& out) {
    if (in.peek() != Peek::Number) return fail(in.type_error(Expected));
    auto n = in.read_number();
    if (!n) return fail(std::move(n).error());
    switch (n->kind()) {
      case Value::Kind::U64:
        if (n->as_u64() > Max) return fail(in.value_error(*n, Expected));
        out = static_cast<U>(n->as_u64());
        return Unit{};
      case Value::Kind::I64: return fail(in.value_error(*n, Expected));
      default: return fail(in.error(type_message(found_text(*n), Expected)));
    }
  }
  static void write(std::string& out, U v) { append_u64(out, v); }
  static Value to_value(U v) { return Value(static_cast<std::uint64_t>(v)); }
};
inline constexpr char kU8[] = "u8";
inline constexpr char kU32[] = "u32";
inline constexpr char kU64[] = "u64";
template <>
struct Codec<std::uint8_t> : UnsignedCodec<std::uint8_t, 0xFF, kU8> {};
template <>
struct Codec<std::uint32_t> : UnsignedCodec<std::uint32_t, 0xFFFFFFFFull, kU32> {};
template <>
struct Codec<std::uint64_t> : UnsignedCodec<std::uint64_t, UINT64_MAX, kU64> {};

template <>
struct Codec<double> {
  static constexpr std::string_view expected = "f64";
  template <class In>
  static ReadStatus read(In& in, double& out) {
    if (in.peek() != Peek::Number) return fail(in.type_error(expected));
    auto n = in.read_number();
    if (!n) return fail(std::move(n).error());
    out = n->to_f64();
    return Unit{};
  }
  static void write(std::string& out, double v) { append_f64(out, v); }
  static Value to_value(double v) { return Value(v); }
};

template <>
struct Codec<Value> {
  template <class In>
  static ReadStatus read(In& in, Value& out) {
    auto v = in.read_value();
    if (!v) return fail(std::move(v).error());
    out = std::move(*v);
    return Unit{};
  }
  static void write(std::string& out, const Value& v) { append_value(out, v); }
  static Value to_value(const Value& v) { return v; }
};

// A JSON object kept whole ("map string to JSON value", insertion order kept).
template <>
struct Codec<Object> {
  static constexpr std::string_view expected = "a map";
  template <class In>
  static ReadStatus read(In& in, Object& out) {
    if (in.peek() != Peek::Object) return fail(in.type_error(expected));
    auto v = in.read_value();
    if (!v) return fail(std::move(v).error());
    out = std::move(v->as_object());
    return Unit{};
  }
  static void write(std::string& out, const Object& v) {
    ObjectWriter w(out);
    for (const Member& m : v) append_value(w.key(m.key), m.value);
    w.close();
  }
  static Value to_value(const Object& v) { return Value(v); }
};

// Accepts only null: the alternative of a union that null may stand for.
template <>
struct Codec<Null> {
  template <class In>
  static ReadStatus read(In& in, Null&) {
    if (in.peek() != Peek::Null) return fail(in.type_error("unit"));
    return in.read_null();
  }
  static void write(std::string& out, Null) { out.append("null"); }
  static Value to_value(Null) { return Value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  template <class In>
  static ReadStatus read(In& in, std::vector<T>& out) {
    if (in.peek() != Peek::Array) return fail(in.type_error(expected));
    out.clear();
    return in.each_element([&](auto& item) -> ReadStatus {
      if (out.empty()) out.reserve(4);  // spares the growth steps of short lists
      out.emplace_back();
      return read_kind(item, out.back());
    });
  }
  static void write(std::string& out, const std::vector<T>& v) {
    out.push_back('[');
    bool first = true;
    for (const T& item : v) {
      if (!first) out.push_back(',');
      first = false;
      write_kind(out, item);
    }
    out.push_back(']');
  }
  static Value to_value(const std::vector<T>& v) {
    Array a;
    a.reserve(v.size());
    for (const T& item : v) a.push_back(kind_to_value(item));
    return Value(std::move(a));
  }
};

// ---- records ------------------------------------------------------------------------------------------------

namespace detail {

template <class R>
constexpr std::size_t field_count = std::tuple_size_v<std::decay_t<decltype(Record<R>::fields)>>;

template <class R, std::size_t... I>
constexpr auto keys_of(std::index_sequence<I...>) {
  return std::array<std::string_view, sizeof...(I)>{std::get<I>(Record<R>::fields).key...};
}
template <class R>
inline constexpr auto record_keys = keys_of<R>(std::make_index_sequence<field_count<R>>{});

// Whether `key` is the field's key: a comparison of known length, which the compiler expands in place.
template <class F>
bool is_key_of(std::string_view key) {
  constexpr std::size_t n = F::key.size();
  return key.size() == n && std::memcmp(key.data(), F::key.data(), n) == 0;
}

template <class R, std::size_t... I>
int find_field_in([[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((is_key_of<std::tuple_element_t<I, std::decay_t<decltype(Record<R>::fields)>>>(key)
              ? (found = static_cast<int>(I), true)
              : false) ||
         ...);
  return found;
}

template <class R>
int find_field(std::string_view key) {
  return find_field_in<R>(key, std::make_index_sequence<field_count<R>>{});
}

// Reads one declared member's value by the field's presence rule.
template <class F, class In, class M>
ReadStatus read_member(In& in, M& member) {
  if constexpr (IsTristateT<M>::value) {
    if (in.peek() == Peek::Null) {
      member.set_null();
      return in.read_null();
    }
    typename std::decay_t<decltype(*member.get())> value{};
    if (auto s = read_kind(in, value); !s) return s;
    member.emplace(std::move(value));
    return Unit{};
  } else if constexpr (IsOptional<M>::value) {
    if (!(F::flags & kNullIsValue) && in.peek() == Peek::Null) {
      member.reset();
      return in.read_null();
    }
    auto& value = member.emplace();
    return read_kind(in, value);
  } else {
    return read_kind(in, member);
  }
}

template <class F, class M>
constexpr bool is_required() {
  return !IsTristateT<M>::value && !IsOptional<M>::value && !(F::flags & kDefaulted);
}

template <class R, class In, std::size_t... I>
ReadStatus dispatch_member(int index, In& in, R& out, std::index_sequence<I...>) {
  ReadStatus status = Unit{};
  (void)((index == static_cast<int>(I)
              ? (status = read_member<std::tuple_element_t<I, std::decay_t<decltype(Record<R>::fields)>>>(
                     in, out.*(std::get<I>(Record<R>::fields).member)),
                 true)
              : false) ||
         ...);
  return status;
}

template <class R, std::size_t... I>
const std::string_view* first_missing(std::uint64_t seen, std::index_sequence<I...>) {
  const std::string_view* missing = nullptr;
  (void)(((!(seen & (std::uint64_t{1} << I)) &&
           is_required<std::tuple_element_t<I, std::decay_t<decltype(Record<R>::fields)>>,
                       typename std::tuple_element_t<I, std::decay_t<decltype(Record<R>::fields)>>::member_type>())
              ? (missing = &record_keys<R>[I], true)
              : false) ||
         ...);
  return missing;
}

inline std::string quoted_message(std::string_view head, std::string_view key) {
  std::string m(head);
  m += " `";
  m += key;
  m += '`';
  return m;
}

// Writes one declared member unless its rule leaves it out.
template <class F, class M>
void write_member(ObjectWriter& w, const M& member) {
  if constexpr (IsTristateT<M>::value) {
    if (member.is_absent()) return;
    if (member.is_null()) w.plain_key(F::written_key).append("null");
    else write_kind(w.plain_key(F::written_key), member.value());
  } else if constexpr (IsOptional<M>::value) {
    if (member) write_kind(w.plain_key(F::written_key), *member);
    else if (F::flags & kWriteNullWhenAbsent) w.plain_key(F::written_key).append("null");
  } else {
    write_kind(w.plain_key(F::written_key), member);
  }
}

// `Fresh`: the object held none of the record's declared keys before, so each is appended without a lookup.
template <class F, bool Fresh = false, class M>
void put_member(Object& o, const M& member) {
  auto put = [&](Value v) {
    if constexpr (Fresh) o.append_unchecked(std::string(F::key), std::move(v));
    else o.put(F::key, std::move(v));
  };
  if constexpr (IsTristateT<M>::value) {
    if (member.is_absent()) return;
    put(member.is_null() ? Value() : kind_to_value(member.value()));
  } else if constexpr (IsOptional<M>::value) {
    if (member) put(kind_to_value(*member));
    else if (F::flags & kWriteNullWhenAbsent) put(Value());
  } else {
    put(kind_to_value(member));
  }
}

}  // namespace detail

namespace detail {

// The member procedure: `each_member(f)` walks an object's members, calling f(key, source) for each in input
// order. Declared keys go to their fields, once each; others to `extra`; then the required keys are checked.
template <class R, class In, class EachMember>
ReadStatus read_fields(In& in, R& out, EachMember&& each_member) {
  constexpr std::size_t n = detail::field_count<R>;
  static_assert(n <= 64, "a record table holds at most 64 fields");
  std::uint64_t seen = 0;
  auto status = each_member([&](std::string_view key, auto& member_in) -> ReadStatus {
    int index = detail::find_field<R>(key);
    if (index < 0) {
      auto v = member_in.read_value();
      if (!v) return fail(std::move(v).error());
      // A repeated undeclared key keeps its first place and takes its last value.
      out.extra.put(key, std::move(*v));
      return Unit{};
    }
    auto bit = std::uint64_t{1} << index;
    if (seen & bit) return fail(member_in.error(detail::quoted_message("duplicate field", key)));
    seen |= bit;
    return detail::dispatch_member(index, member_in, out, std::make_index_sequence<n>{});
  });
  if (!status) return status;
  if (const std::string_view* missing = detail::first_missing<R>(seen, std::make_index_sequence<n>{}))
    return fail(in.error(detail::quoted_message("missing field", *missing)));
  return Unit{};
}

}  // namespace detail

// Reads the members of a record from an object at the cursor.
template <class R, class In>
ReadStatus read_record(In& in, R& out) {
  if (in.peek() != Peek::Object) return fail(in.type_error(record_expected<R>()));
  return detail::read_fields(in, out, [&](auto&& f) { return in.each_member(f); });
}

// Reads a record whose opening brace the caller has already consumed with Reader::begin_object (so its depth
// is counted), up to and including the closing brace: for readers that look at the brace themselves.
template <class R>
ReadResult<R> read_members(Reader& r) {
  TextIn in(r);
  R out{};
  auto status = detail::read_fields(in, out, [&](auto&& f) -> ReadStatus {
    bool first = true;
    std::string scratch;
    for (;;) {
      std::string_view key;
      bool more = false;
      if (!r.next_key_step(first, scratch, key, more)) return fail(r.take_error());
      if (!more) return Unit{};
      if (auto s = f(key, in); !s) return s;
    }
  });
  if (!status) return fail(std::move(status).error());
  return out;
}

// Writes the members of a record (declared, then `extra`) into an object already opened.
template <class R>
void write_members(ObjectWriter& w, const R& r) {
  std::apply([&](const auto&... f) { (detail::write_member<std::decay_t<decltype(f)>>(w, r.*(f.member)), ...); },
             Record<R>::fields);
  for (const Member& m : r.extra) append_value(w.key(m.key), m.value);
}

// The same, but each declared field is first offered to `take(field)`: one it answers true for is its own to
// write (changed, or left out), the others are written by their rules.
template <class R, class Take>
void write_members_taking(ObjectWriter& w, const R& r, Take&& take) {
  std::apply(
      [&](const auto&... f) {
        ((take(f) ? void() : detail::write_member<std::decay_t<decltype(f)>>(w, r.*(f.member))), ...);
      },
      Record<R>::fields);
  for (const Member& m : r.extra) append_value(w.key(m.key), m.value);
}

// `Fresh`: `o` holds none of the record's declared keys yet (a new object, or one holding only a union's tag).
template <class R, bool Fresh = false>
void put_members(Object& o, const R& r) {
  o.reserve(o.size() + detail::field_count<R> + r.extra.size());
  std::apply(
      [&](const auto&... f) { (detail::put_member<std::decay_t<decltype(f)>, Fresh>(o, r.*(f.member)), ...); },
      Record<R>::fields);
  for (const Member& m : r.extra) o.put(m.key, m.value);
}

template <IsRecord R>
struct Codec<R> {
  template <class In>
  static ReadStatus read(In& in, R& out) {
    return read_record(in, out);
  }
  static void write(std::string& out, const R& r) {
    ObjectWriter w(out);
    write_members(w, r);
    w.close();
  }
  static Value to_value(const R& r) {
    Object o;
    put_members<R, true>(o, r);
    return Value(std::move(o));
  }
};

// ---- untagged unions -----------------------------------------------------------------------------------------

inline std::string untagged_message(std::string_view name) {
  std::string m = "data did not match any variant of untagged enum ";
  m += name;
  return m;
}

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

// The one JSON kind a value kind accepts, where it accepts only one (a Codec may declare it as `only_kind`);
// Peek::Invalid where it may accept several.
template <class T>
constexpr Peek only_kind() {
  if constexpr (requires { Codec<T>::only_kind; }) return Codec<T>::only_kind;
  else if constexpr (IsRecord<T> || std::is_same_v<T, Object>) return Peek::Object;
  else if constexpr (IsVector<T>::value) return Peek::Array;
  else if constexpr (std::is_same_v<T, std::string>) return Peek::String;
  else if constexpr (std::is_same_v<T, bool>) return Peek::Bool;
  else if constexpr (std::is_same_v<T, Null>) return Peek::Null;
  else if constexpr (std::is_arithmetic_v<T>) return Peek::Number;
  else return Peek::Invalid;
}

// Value kinds that, given a JSON value of a kind they accept, fail only on its syntax, which a capture of the
// value would meet just the same.
template <class T>
inline constexpr bool kind_decides = std::is_same_v<T, std::string> || std::is_same_v<T, bool> ||
                                     std::is_same_v<T, Null> || std::is_same_v<T, Value>;

}  // namespace detail

template <IsUntagged U>
struct Codec<U> {
  using Variant = decltype(U::value);
  static constexpr std::size_t kCount = std::variant_size_v<Variant>;

  // Whether alternative I could read a value of this JSON kind; an alternative that refuses the kind outright
  // is passed over without trying it.
  template <std::size_t I>
  static bool open_to(Peek kind) {
    constexpr Peek only = detail::only_kind<std::variant_alternative_t<I, Variant>>();
    return only == Peek::Invalid || only == kind;
  }

  template <std::size_t I, class Capture>
  static bool try_from(Peek kind, const Capture& capture, U& out) {
    if constexpr (I == kCount) {
      return false;
    } else {
      if (!open_to<I>(kind)) return try_from<I + 1>(kind, capture, out);
      using Alt = std::variant_alternative_t<I, Variant>;
      Alt candidate{};
      bool matched = capture.attempt([&](auto& in) { return read_kind(in, candidate).ok(); });
      if (matched) {
        out.value.template emplace<I>(std::move(candidate));
        return true;
      }
      return try_from<I + 1>(kind, capture, out);
    }
  }

  // When the first alternative open to the kind can fail only on syntax, it is the result: it reads straight
  // from the source, with no capture and no second pass.
  template <std::size_t I, class In>
  static std::optional<ReadStatus> read_direct(Peek kind, In& in, U& out) {
    if constexpr (I == kCount) {
      return std::nullopt;
    } else {
      if (!open_to<I>(kind)) return read_direct<I + 1>(kind, in, out);
      if constexpr (detail::kind_decides<std::variant_alternative_t<I, Variant>>) {
        return read_kind(in, out.value.template emplace<I>());
      } else {
        return std::nullopt;
      }
    }
  }

  template <class In>
  static ReadStatus read(In& in, U& out) {
    const Peek kind = in.peek();
    if (auto direct = read_direct<0>(kind, in, out)) return std::move(*direct);
    auto capture = in.capture();
    if (!capture) return fail(std::move(capture).error());
    if (try_from<0>(kind, *capture, out)) return Unit{};
    return fail(in.error(untagged_message(Untagged<U>::name)));
  }
  static void write(std::string& out, const U& u) {
    std::visit([&](const auto& alt) { write_kind(out, alt); }, u.value);
  }
  static Value to_value(const U& u) {
    return std::visit([](const auto& alt) { return kind_to_value(alt); }, u.value);
  }
};

// ---- tagged unions -------------------------------------------------------------------------------------------

template <IsTagged U>
struct Codec<U> {
  using Variant = decltype(U::value);
  static constexpr std::size_t kDeclared = std::variant_size_v<Variant> - 1;
  static_assert(std::is_same_v<std::variant_alternative_t<kDeclared, Variant>, Value>,
                "the last alternative keeps an undeclared tag whole");

  template <std::size_t I>
  static ReadStatus read_alternative(std::size_t index, const Value& rest, U& out) {
    if constexpr (I == kDeclared) {
      return Unit{};
    } else {
      if (index != I) return read_alternative<I + 1>(index, rest, out);
      std::variant_alternative_t<I, Variant> record{};
      ValueIn in(rest);
      if (auto s = read_kind(in, record); !s) return s;
      out.value.template emplace<I>(std::move(record));
      return Unit{};
    }
  }

  // One pass over text for the usual shape: `type` first, naming a declared alternative, and no key repeated.
  // The alternative is read straight from the text and comes out as the value route below makes it, `extra`
  // order included (that route moves the last member into the place `type` leaves). Any other shape, and any
  // failure, answers false with the reader back where it was: the value route then reads it, and reports a
  // failure, as it always has.
  static bool read_text_direct(Reader& r, U& out) {
    const Reader::Mark start = r.mark();
    if (r.peek() == '{' && r.begin_object()) {
      bool first = true;
      std::string scratch;
      std::string_view key;
      auto more = r.next_key(first, scratch, key);
      if (more && *more && key == "type" && r.peek() == '"') {
        if (auto tag = r.read_string(scratch)) {
          const auto& tags = Tagged<U>::tags;
          std::size_t index = kDeclared;
          for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == *tag) index = i;
          if (index != kDeclared && read_text_alternative<0>(index, r, first, out)) return true;
        }
      }
    }
    r.rewind(start);
    return false;
  }

  template <std::size_t I>
  static bool read_text_alternative(std::size_t index, Reader& r, bool& first, U& out) {
    if constexpr (I == kDeclared) {
      return false;
    } else {
      if (index != I) return read_text_alternative<I + 1>(index, r, first, out);
      using Alt = std::variant_alternative_t<I, Variant>;
      if constexpr (IsRecord<Alt>) {
        Alt record{};
        if (!read_text_rest(r, first, record)) return false;
        out.value.template emplace<I>(std::move(record));
        return true;
      } else {
        return false;
      }
    }
  }

  // The members after `type`, up to the closing brace.
  template <class Alt>
  static bool read_text_rest(Reader& r, bool& first, Alt& record) {
    TextIn in(r);
    bool last_undeclared = false;
    std::string scratch;
    auto status = detail::read_fields(in, record, [&](auto&& f) -> ReadStatus {
      for (;;) {
        std::string_view key;
        bool more = false;
        if (!r.next_key_step(first, scratch, key, more)) return fail(r.take_error());
        if (!more) return Unit{};
        if (key == "type") return fail(ReadError{});
        const std::size_t before = record.extra.size();
        if (auto s = f(key, in); !s) return s;
        last_undeclared = record.extra.size() > before;
        // An undeclared key seen before: the value route keeps its first place; leave it to that route.
        if (!last_undeclared && detail::find_field<Alt>(key) < 0) return fail(ReadError{});
      }
    });
    if (!status) return false;
    if (last_undeclared) record.extra.rotate_last_to_front();
    return true;
  }

  // Reads the whole input as a value, then dispatches on its `type`; text of the usual shape is read in one
  // pass instead, with the same outcome.
  template <class In>
  static ReadStatus read(In& in, U& out) {
    if constexpr (In::kFromText) {
      if (read_text_direct(in.reader(), out)) return Unit{};
    }
    auto v = in.read_value();
    if (!v) return fail(std::move(v).error());
    auto status = dispatch(std::move(*v), out);
    if (!status) return fail(in.error(std::move(status).error().message));
    return status;
  }

  static ReadStatus dispatch(Value v, U& out) {
    Object* o = v.if_object();
    const Value* tag = o ? o->find("type") : nullptr;
    if (!tag) return fail(ReadError{"missing field `type`"});
    if (!tag->is_string()) {
      return fail(ReadError{"`type` must be a string naming the variant, found " + to_string(*tag)});
    }
    const auto& tags = Tagged<U>::tags;
    std::size_t index = kDeclared;
    for (std::size_t i = 0; i < tags.size(); ++i)
      if (tags[i] == tag->as_string()) index = i;
    if (index == kDeclared) {
      out.value.template emplace<kDeclared>(std::move(v));
      return Unit{};
    }
    o->swap_take("type");
    return read_alternative<0>(index, v, out);
  }

  static void write(std::string& out, const U& u) {
    std::size_t index = u.value.index();
    if (index == kDeclared) {
      append_value(out, std::get<kDeclared>(u.value));
      return;
    }
    ObjectWriter w(out);
    append_quoted(w.key("type"), Tagged<U>::tags[index]);
    std::visit(
        [&](const auto& alt) {
          if constexpr (IsRecord<std::decay_t<decltype(alt)>>) write_members(w, alt);
        },
        u.value);
    w.close();
  }
  static Value to_value(const U& u) {
    std::size_t index = u.value.index();
    if (index == kDeclared) return std::get<kDeclared>(u.value);
    Object o;
    o.put("type", Value(std::string(Tagged<U>::tags[index])));
    std::visit(
        [&](const auto& alt) {
          if constexpr (IsRecord<std::decay_t<decltype(alt)>>) put_members(o, alt);
        },
        u.value);
    return Value(std::move(o));
  }
};

// ---- entry points --------------------------------------------------------------------------------------------

// Reads a whole text holding one T (whitespace around it allowed).
template <class T>
ReadResult<T> read(std::string_view text) {
  Reader r(text);
  TextIn in(r);
  T out{};
  if (in.peek() == Peek::End) return fail(r.fail_here("EOF while parsing a value"));
  if (auto s = read_kind(in, out); !s) return fail(std::move(s).error());
  if (auto s = r.finish(); !s) return fail(std::move(s).error());
  return out;
}

template <class T>
ReadResult<T> from_value(const Value& v) {
  ValueIn in(v);
  T out{};
  if (auto s = read_kind(in, out); !s) return fail(std::move(s).error());
  return out;
}

template <class T>
void write(std::string& out, const T& v) {
  write_kind(out, v);
}
template <class T>
std::string write(const T& v) {
  std::string out;
  write_kind(out, v);
  return out;
}
template <class T>
Value to_value(const T& v) {
  return kind_to_value(v);
}

}  // namespace norvane::json
