#pragma once
// The process-wide asynchronous runtime: one io_context run by one worker thread per hardware thread. It is
// created on first use and never shut down, so nothing races its teardown at interpreter exit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <future>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/io_context.hpp>

namespace norvane::runtime {

asio::io_context& io_context();
inline asio::io_context::executor_type executor() { return io_context().get_executor(); }
std::size_t worker_count();

// True on one of the runtime's worker threads. Blocking there on runtime work could starve the runtime.
bool on_worker_thread() noexcept;

// Runs `op` on the runtime and waits for it from the calling thread, which must not be a worker thread.
// The operation's exception, if any, is rethrown here.
template <class T>
T block_on(asio::awaitable<T> op) {
  if (on_worker_thread()) throw std::logic_error("block_on called from a runtime worker thread");
  std::promise<T> promise;
  auto future = promise.get_future();
  // A strand of its own: an operation's coroutines (a failover loop and its deadline) never run at once.
  asio::co_spawn(asio::make_strand(io_context()), std::move(op), [&promise](std::exception_ptr e, auto... value) {
    if (e)
      promise.set_exception(e);
    else
      promise.set_value(std::move(value)...);
  });
  return future.get();
}

// Monotonic time arithmetic that saturates: a deadline that does not fit lies about thirty years ahead,
// which in practice never fires.
using Clock = std::chrono::steady_clock;
Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) noexcept;
inline Clock::time_point deadline_after(Clock::duration d) noexcept { return deadline_after(Clock::now(), d); }

// Whole seconds as milliseconds, clamped instead of overflowing.
std::chrono::milliseconds millis_from_secs(std::uint64_t secs) noexcept;

}  // namespace norvane::runtime
