#pragma once
// A visitor made of lambdas, for std::visit over the neutral model's variants.

namespace norvane::gateway {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace norvane::gateway
