#pragma once
// A wire field that is absent, an explicit null, or a value; each is written back as it came.
#include <utility>
#include <variant>

namespace norvane::json {

template <class T>
class Tristate {
 public:
  Tristate() = default;
  Tristate(T value) : v_(std::in_place_index<2>, std::move(value)) {}
  static Tristate null() {
    Tristate t;
    t.v_.template emplace<1>();
    return t;
  }

  bool is_absent() const noexcept { return v_.index() == 0; }
  bool is_null() const noexcept { return v_.index() == 1; }
  bool has_value() const noexcept { return v_.index() == 2; }
  // Present means null or a value: the key was on the wire.
  bool is_present() const noexcept { return v_.index() != 0; }

  T& value() { return std::get<2>(v_); }
  const T& value() const { return std::get<2>(v_); }
  T* get() { return std::get_if<2>(&v_); }
  const T* get() const { return std::get_if<2>(&v_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  void set_null() { v_.template emplace<1>(); }
  T& emplace(T value) { return v_.template emplace<2>(std::move(value)); }
  Tristate& operator=(T value) {
    emplace(std::move(value));
    return *this;
  }

  friend bool operator==(const Tristate& a, const Tristate& b) { return a.v_ == b.v_; }

 private:
  struct Absent {
    friend bool operator==(Absent, Absent) { return true; }
  };
  struct Nil {
    friend bool operator==(Nil, Nil) { return true; }
  };
  std::variant<Absent, Nil, T> v_;
};

}  // namespace norvane::json
