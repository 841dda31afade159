#pragma once
// The error our own asynchronous operations complete with when they are cancelled. asio turns an error an
// awaited operation completes with into a std::system_error, whose constructor asks the code's category for its
// text; operations are cancelled on the runtime's workers while the process runs its exit handlers, and asio's
// own categories are function-local statics that those handlers destroy. This category is never destroyed. It
// compares equal to `std::errc::operation_canceled`.
//
// For the same reason no coroutine of ours lets asio end it when it is cancelled: asio would throw its own
// `operation_aborted` at the coroutine's next co_await. A chain that can be cancelled starts with
// `co_await asio::this_coro::throw_if_cancelled(false)` and stops where it means to, with this error, by
// `stop_if_cancelled(co_await asio::this_coro::cancellation_state)`.
#include <cerrno>
#include <string>
#include <system_error>

#include <asio/cancellation_state.hpp>

namespace norvane::runtime {

class CancelledCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "norvane.cancelled"; }
  std::string message(int) const override { return "Operation canceled"; }
  std::error_condition default_error_condition(int) const noexcept override {
    return std::make_error_condition(std::errc::operation_canceled);
  }
};

inline const std::error_category& cancelled_category() noexcept {
  static const auto* category = new CancelledCategory();  // never destroyed, see above
  return *category;
}

inline std::error_code cancelled() noexcept { return {ECANCELED, cancelled_category()}; }

// Throws cancelled() once the coroutine whose state this is has been cancelled.
inline void stop_if_cancelled(const asio::cancellation_state& state) {
  if (state.cancelled() != asio::cancellation_type::none) throw std::system_error(cancelled());
}

}  // namespace norvane::runtime
