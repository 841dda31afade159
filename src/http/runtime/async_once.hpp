#pragma once
// A value initialised once, asynchronously. Concurrent first callers wait for the one initialiser (in
// arrival order); an initialiser that fails, throws or is cancelled leaves the cell empty, and the next
// caller runs its own.
#include <atomic>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>

#include "base/result.hpp"
#include "http/runtime/async_mutex.hpp"

namespace norvane::runtime {

template <class T>
class AsyncOnce {
 public:
  AsyncOnce() = default;
  AsyncOnce(const AsyncOnce&) = delete;
  AsyncOnce& operator=(const AsyncOnce&) = delete;

  // The value, or nullptr while no initialiser has succeeded.
  T* get() noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  // `init` is called as init() and returns asio::awaitable<Expected<T, E>>. The result points at the held
  // value, or carries the error of this caller's own initialiser.
  template <class Init>
  auto get_or_try_init(Init init) -> asio::awaitable<Expected<T*, typename std::invoke_result_t<Init>::value_type::error_type>> {
    if (T* v = get()) co_return v;
    auto guard = co_await mutex_.lock();
    if (T* v = get()) co_return v;
    auto made = co_await init();
    if (!made.ok()) co_return fail(std::move(made).error());
    value_.emplace(std::move(made).value());
    ready_.store(true, std::memory_order_release);
    co_return &*value_;
  }

 private:
  AsyncMutex mutex_;
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
};

}  // namespace norvane::runtime
