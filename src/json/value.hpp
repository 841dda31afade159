#pragma once
// The dynamic JSON value: null, bool, u64, negative i64, finite f64, string, array, insertion-ordered object.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace norvane::json {

class Value;
struct Member;
class Reader;

namespace detail {
// Objects are read with room for this many members (most have fewer), and the arrays of that capacity that an
// object frees wait in a small per-thread cache for the next object read: a document of many small objects
// then costs no trip through the heap for them.
inline constexpr std::size_t kCachedMembers = 8;
// From this many members an object looks keys up through a hash index.
inline constexpr std::size_t kIndexedMembers = 24;
void* take_member_block(std::size_t bytes);
void give_member_block(void* block);

template <class T>
struct MemberAllocator {
  using value_type = T;
  MemberAllocator() = default;
  template <class U>
  MemberAllocator(const MemberAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n == kCachedMembers) return static_cast<T*>(take_member_block(n * sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) {
    if (n == kCachedMembers) give_member_block(p);
    else std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  friend bool operator==(const MemberAllocator&, const MemberAllocator<U>&) noexcept {
    return true;
  }
};
}  // namespace detail

struct Null {
  friend bool operator==(Null, Null) { return true; }
};

using Array = std::vector<Value>;

// An object keeps its members in insertion order. `put` replaces a present key's value in place; `swap_take`
// moves the last member into the removed member's slot. Objects that grow large build a hash index lazily so
// that lookups (and thus reading a hostile object with 100k keys) stay linear overall.
class Object {
 public:
  Object();
  // Takes members given in input order, where a key may repeat: a repeated key keeps its first place and takes
  // its last value.
  explicit Object(std::vector<Member> members);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  void reserve(std::size_t n);
  void clear() noexcept;

  const Member* begin() const noexcept;
  const Member* end() const noexcept;
  Member* begin() noexcept;
  Member* end() noexcept;
  const Member& operator[](std::size_t i) const;
  Member& operator[](std::size_t i);

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::ptrdiff_t index_of(std::string_view key) const;

  // Inserts or replaces in place; returns the stored value.
  Value& put(std::string_view key, Value value);
  Value& put(std::string&& key, Value value);
  Value& put(const char* key, Value value);
  // Appends without looking for the key (the caller knows it is absent).
  Value& append_unchecked(std::string key, Value value);
  // Removes `key`, moving the last member into its slot; returns the removed value if present.
  bool swap_take(std::string_view key, Value* taken = nullptr);
  // Moves the last member to the front, the others one place on.
  void rotate_last_to_front();

  friend bool operator==(const Object& a, const Object& b);

 private:
  // The reader appends members in input order straight into members_, then settles repeated keys.
  friend class Reader;
  void keep_first_places();
  struct Index;
  void index_insert(std::size_t i) const;
  std::vector<Member, detail::MemberAllocator<Member>> members_;
  mutable std::unique_ptr<Index> index_;
};

class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

  Value() noexcept : v_(Null{}) {}
  Value(Null) noexcept : v_(Null{}) {}
  Value(std::nullptr_t) noexcept : v_(Null{}) {}
  Value(bool b) noexcept : v_(b) {}
  Value(std::uint64_t u) noexcept : v_(u) {}
  Value(std::uint32_t u) noexcept : v_(std::uint64_t{u}) {}
  Value(int i) noexcept : Value(static_cast<std::int64_t>(i)) {}
  // Non-negative integers are stored as u64, so a value has one classification whatever made it.
  Value(std::int64_t i) noexcept {
    if (i >= 0) v_ = static_cast<std::uint64_t>(i); else v_ = i;
  }
  // A non-finite double becomes null: a JSON value never holds one.
  Value(double d) noexcept;
  Value(std::string s) noexcept : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) noexcept : v_(std::move(a)) {}
  Value(Object o) noexcept : v_(std::move(o)) {}

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_number() const noexcept { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_u64() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_i64() const { return std::get<std::int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  // Any number as a double.
  double to_f64() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Replace the value in place with an empty string, array or object (built from members given in input
  // order), and give it back: a reader builds each node where it will stay.
  std::string& emplace_string() noexcept { return v_.emplace<std::string>(); }
  Array& emplace_array() noexcept { return v_.emplace<Array>(); }
  Object& emplace_object(std::vector<Member>&& members);
  Object& emplace_object() noexcept { return v_.emplace<Object>(); }

  // Object member lookup; nullptr when this is not an object or lacks the key.
  const Value* get(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }
};

}  // namespace norvane::json
