#pragma once
// The process-wide asynchronous runtime: one io_context whose worker threads drive sockets, timers and the
// tasks of awaitable calls. It is created by the first call that needs it and never shut down, so nothing
// races its teardown at interpreter exit. A forked child makes its own on first use (fork.hpp), and so does
// each of its threads with its block_on executor; what it inherited is left as it is.
//
// Blocking calls do not run on the workers: block_on runs the operation on the calling thread, in that thread's
// own small io_context, whose reactor also watches the sockets of the transfers the operation starts (the HTTP
// client), so the thread sleeps on its own sockets; the workers hand it only what they finish for it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "base/limits.hpp"

namespace norvane::runtime {

asio::io_context& io_context();
inline asio::io_context::executor_type executor() { return io_context().get_executor(); }

// True on one of the runtime's worker threads. Blocking there on runtime work could starve the runtime.
bool on_worker_thread() noexcept;

// The calling thread's own executor for block_on, taken on first use and kept for the thread's life. It is never
// destroyed: when the thread ends it goes back to the runtime for the next new thread, since work finished for
// the thread may still be reaching it (runtime.cpp).
asio::io_context& caller_context();
// That context while block_on runs it on the calling thread, else nullptr.
asio::io_context* running_caller_context() noexcept;

namespace detail {
// Hands to the shared runtime the transfers still open whose sockets this thread's block_on context watches,
// so that none waits on a context nobody runs (curl_multi.cpp). Called as block_on returns.
void hand_off_caller_transfers();
}  // namespace detail

// Runs `op` to completion on the calling thread, which must be neither a worker thread nor already inside
// block_on. The operation's exception, if any, is rethrown here. It returns as soon as the operation is done:
// what the context still holds (a socket watch handed off, a cancelled wait) waits for the next call.
template <class T>
T block_on(asio::awaitable<T> op) {
  if (on_worker_thread()) throw std::logic_error("block_on called from a runtime worker thread");
  asio::io_context& local = caller_context();
  if (local.get_executor().running_in_this_thread()) throw std::logic_error("block_on called inside block_on");
  local.restart();
  std::optional<T> value;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(local, std::move(op), [&](std::exception_ptr e, auto... result) {
    done = true;
    if (e)
      error = e;
    else
      value.emplace(std::move(result)...);
  });
  {
    struct HandOff {
      ~HandOff() { detail::hand_off_caller_transfers(); }
    } hand_off;
    while (!done && local.run_one() != 0) {
    }
  }
  if (error) std::rethrow_exception(error);
  if (!value) throw std::logic_error("block_on: the operation never completed");
  return std::move(*value);
}

// Monotonic time arithmetic that saturates: a deadline further ahead than limits::kMaxDeadlineAhead lies that
// far ahead, which in practice never fires.
using Clock = std::chrono::steady_clock;
Clock::time_point deadline_after(Clock::time_point now, Clock::duration d) noexcept;
// A span in a coarser unit is bounded in its own unit first: milliseconds::max() would overflow the clock's.
template <class Rep, class Period>
Clock::time_point deadline_after(Clock::time_point now, std::chrono::duration<Rep, Period> d) noexcept {
  constexpr auto kFar = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(limits::kMaxDeadlineAhead);
  return deadline_after(now, std::chrono::duration_cast<Clock::duration>(d < kFar ? d : kFar));
}
template <class Rep, class Period>
Clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) noexcept {
  return deadline_after(Clock::now(), d);
}

// Whole seconds as milliseconds, no more than limits::kMaxDeadlineAhead, so that the span converts to any
// clock's duration.
std::chrono::milliseconds millis_from_secs(std::uint64_t secs) noexcept;

}  // namespace norvane::runtime
