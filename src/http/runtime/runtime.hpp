#pragma once
// The process-wide asynchronous runtime: one io_context whose worker threads drive sockets, timers and the
// tasks of awaitable calls. It is created by the first call that needs it and never shut down, so nothing
// races its teardown at interpreter exit. A forked child makes its own on first use (fork.hpp), with its own
// caller contexts for blocking calls, and then gives back the contexts its parent kept idle; what else it
// inherited is left as it is.
//
// Blocking calls do not run on the workers: block_on runs the operation on the calling thread, in a small
// io_context lent to it for the call (a caller context), whose reactor also watches the sockets of the transfers
// the operation starts (the HTTP client), so the thread sleeps on its own sockets; the workers hand it only what
// they finish for it. The runtime keeps a few such contexts for the next calls of any thread, so an idle thread
// holds none; a context is shared by its call and the work in flight that refers to it, and goes back (or goes)
// when the last of them lets go.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "base/limits.hpp"

namespace norvane::runtime {

// The shared runtime's context, its workers started; throws std::system_error when not one worker thread can
// be started. Its reactor (epoll, eventfd, timerfd) is made as the runtime starts and, should that fail (no
// descriptor to be had), again by the next transfer (detail::ready_for_transfers).
asio::io_context& io_context();
// Its executor, for a handler that has none of its own: the runtime is started if it can be, and nothing is
// thrown, so that an operation's initiation may ask for it.
asio::io_context::executor_type executor() noexcept;

// True on one of the runtime's worker threads. Blocking there on runtime work could starve the runtime.
bool on_worker_thread() noexcept;

// The caller context of the blocking call running on this thread, while block_on runs it with its reactor made
// (so that it can watch the sockets of the transfers the call starts), else nullptr.
asio::io_context* running_caller_context() noexcept;

// A share of a caller context: the context is not lent again, nor destroyed, while its call or a share lives.
using CallerShare = std::shared_ptr<asio::io_context>;

namespace detail {
// The caller context of the blocking call running on this thread as a share, when `context` is it; empty for any
// other context (the shared runtime's among them). What refers to the context from elsewhere takes one while it
// does.
CallerShare share_if_caller(const asio::execution_context& context) noexcept;

// Nothing when the shared runtime can serve a transfer (a worker started, its reactor made, what it needs made
// now if it can be); else why not, in the system's words: a transfer fails with it rather than start.
std::error_code ready_for_transfers() noexcept;

// Hands to the shared runtime the transfers still open whose sockets the caller context of this thread's blocking
// call watches, so that none waits on a context nobody runs (curl_multi.cpp). Called as block_on returns, before
// the context is given back.
void hand_off_caller_transfers();

// A caller context lent to one blocking call on the calling thread, for as long as this object lives (runtime.cpp):
// one kept idle by the runtime, or one made if fewer than limits::kMaxCallerContexts exist, with its reactor
// made if it can be. None (context() is nullptr) when the call is to run on the shared runtime instead: every
// caller context is in use, or this one cannot watch sockets (no descriptor for its reactor). When the shared
// runtime cannot serve either, a context is lent all the same, beyond the limit, and without a reactor if need
// be; the constructor throws only when none can be made at all. It first settles, on this thread, the contexts
// whose last share went while no worker could be started to settle them. give_back() ends the loan as the call
// returns: what the call left ready in the context (a cancelled wait) runs there and then, and once the last
// share is gone the context is kept for the next call if it holds nothing more and fewer than
// limits::kIdleCallerContexts are kept, else destroyed. The destructor ends a loan not given back (the call was
// unwound): nothing of the context is run again, and it is destroyed once its last share is gone.
class CallerLoan {
 public:
  CallerLoan();
  ~CallerLoan();
  CallerLoan(const CallerLoan&) = delete;
  CallerLoan& operator=(const CallerLoan&) = delete;

  asio::io_context* context() const noexcept { return share_.get(); }
  const CallerShare& share() const noexcept { return share_; }
  void give_back();

 private:
  CallerShare share_;
};

// True while a blocking call runs on this thread in a caller context.
bool in_blocking_call() noexcept;

// True when the shared runtime has a worker and a reactor, so that an operation can run on it in place of a
// caller's context that cannot watch its sockets.
bool shared_runtime_ready() noexcept;

// Runs `op` on a strand of the shared runtime and waits for it on a condition variable: for a thread whose own
// context cannot watch sockets now (its descriptors cannot be had), so that its call still runs, at the cost
// of a hand-over each way.
template <class T>
T block_on_shared(asio::awaitable<T> op) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(asio::make_strand(io_context()), std::move(op), [outcome](std::exception_ptr e, auto... result) {
    std::lock_guard lock(outcome->mutex);
    if (e)
      outcome->error = e;
    else
      outcome->value.emplace(std::move(result)...);
    outcome->done = true;
    outcome->ended.notify_one();
  });
  std::unique_lock lock(outcome->mutex);
  outcome->ended.wait(lock, [&] { return outcome->done; });
  if (outcome->error) std::rethrow_exception(outcome->error);
  if (!outcome->value) throw std::logic_error("block_on: the operation never completed");
  return std::move(*outcome->value);
}
}  // namespace detail

// Runs `op` to completion on the calling thread, which must be neither a worker thread nor already inside
// block_on. The operation's exception, if any, is rethrown here. It returns as soon as the operation is done, and
// the thread holds nothing of the runtime's once it has. A call that finds no caller context to be had (every one
// in use, or no descriptor for its reactor) runs the operation on the shared runtime instead; one for which no
// context can be made at all, when the shared runtime cannot serve either, fails with the reason.
template <class T>
T block_on(asio::awaitable<T> op) {
  if (on_worker_thread()) throw std::logic_error("block_on called from a runtime worker thread");
  if (detail::in_blocking_call()) throw std::logic_error("block_on called inside block_on");
  detail::CallerLoan loan;
  if (!loan.context()) [[unlikely]]
    return detail::block_on_shared(std::move(op));
  // Without a reactor anywhere, the operation runs here all the same: the transfers it starts fail with why.
  asio::io_context& local = *loan.context();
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
  loan.give_back();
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
