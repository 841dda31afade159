#pragma once
// A fair asynchronous mutex: waiters are served in the order they asked. A waiter cancelled while queued
// leaves the queue; one cancelled after it was granted the lock still receives a Guard, whose destruction
// passes the lock on, so a cancellation can never strand the lock.
//
// Asking and waiting can be apart: `queue_up` takes a place in the queue at once, on the calling thread, and
// the place is awaited later, so that requests made in one order are served in that order even when the
// coroutines that await them start on different workers.
//
// A holder that, its work done, only waits for its home before it lets go (a stream's chunk waiting for the event
// loop that takes it) may give way to waiters from elsewhere, which should not wait for that home for long: each
// waiter names its own home as it queues, and the holder hears of one from another home (or from none: a thread
// that takes its result itself) (see Guard::wait_for_home). Giving way passes the lock to that waiter and queues
// the holder again right behind it, ahead of everyone else.
//
// In a forked child the mutex starts over unlocked with no waiters: a holder or waiter in the parent is a
// coroutine of the parent's runtime that never runs in the child, and a thread that held the inner lock at the
// fork is gone. What the parent left (its holder's state, its queue) is never touched or destroyed there.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/use_awaitable.hpp>

#include "http/runtime/completion.hpp"
#include "base/fork.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::runtime {

class AsyncMutex {
  struct State;
  struct Waiter;
  struct CancelWaiter;

 public:
  class Place;
  // Where a waiter's result is taken once it has the lock: an event loop, say. nullptr: the waiting thread takes
  // it itself and waits for no one's home.
  using Home = const void*;

  // The waiters from elsewhere queued when a holder starts to wait for its home.
  enum class Strangers {
    None,
    GaveWay,  // only holders that gave way before
    Waiting,  // others too
  };

  // Ownership of the lock; releasing or destroying it passes the lock to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock();

    // This holder now waits only for `home` before it lets go: `stranger_queued` is run, once, on the queuing
    // thread and without any lock of the mutex held, when a waiter from elsewhere (that did not give way
    // before) queues meanwhile; it is forgotten when the lock is let go or given way. Registered unless such a
    // waiter is already queued (`Strangers::Waiting`).
    Strangers wait_for_home(Home home, std::function<void()> stranger_queued);
    // Passes the lock to the first queued waiter from elsewhere than the home this holder waits for, and queues
    // this holder right behind it, ahead of every other waiter: the place returned. With no such waiter queued
    // (it left meanwhile), the place is granted at once and the lock stays this holder's.
    Place give_way();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  // A place in the queue, taken when it is made. Awaited, it completes as async_lock does; dropped before it
  // is awaited, it leaves the queue, or passes the lock on if the lock had come to it meanwhile.
  class Place {
   public:
    Place() = default;
    Place(Place&&) noexcept = default;
    Place& operator=(Place&& other) noexcept {
      if (this != &other) {
        leave();
        state_ = std::move(other.state_);
        waiter_ = std::move(other.waiter_);
      }
      return *this;
    }
    ~Place() { leave(); }

    // Completes with (error_code, Guard); the error is runtime::cancelled() when cancelled while queued.
    template <class Token>
    auto async_wait(Token&& token) && {
      return asio::async_initiate<Token, void(std::error_code, Guard)>(
          [place = std::move(*this)](auto handler) mutable { place.attach(std::move(handler)); }, token);
    }
    // As async_wait; cancellation surfaces as a std::system_error of runtime::cancelled().
    asio::awaitable<Guard> wait() && { return std::move(*this).async_wait(asio::use_awaitable); }

   private:
    friend class AsyncMutex;
    Place(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
        : state_(std::move(state)), waiter_(std::move(waiter)) {}

    template <class Handler>
    void attach(Handler handler) {
      std::shared_ptr<State> state = std::move(state_);
      std::shared_ptr<Waiter> waiter = std::move(waiter_);
      auto slot = asio::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.template emplace<CancelWaiter>(state, std::weak_ptr<Waiter>(waiter));
      Completion<std::error_code, Guard> done(std::move(handler), executor());
      std::optional<Guard> granted;
      {
        std::lock_guard lock(state->mutex);
        if (waiter->granted) {
          granted = std::exchange(waiter->granted, std::nullopt);
        } else {
          waiter->done = std::move(done);
          waiter->attached = true;
          return;
        }
      }
      done.complete({}, std::move(*granted));
    }
    void leave() noexcept;

    std::shared_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Takes a place in the queue now, for a waiter whose result goes to `home`. A holder waiting for another home
  // hears of it here, on this thread.
  Place queue_up(Home home = nullptr);

  // Completes with (error_code, Guard); the error is runtime::cancelled() when cancelled while queued.
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [state = state()](auto handler) { take_place(state, nullptr).attach(std::move(handler)); }, token);
  }

  // As async_lock; cancellation surfaces as a std::system_error of runtime::cancelled().
  asio::awaitable<Guard> lock() { return async_lock(asio::use_awaitable); }

  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    Completion<std::error_code, Guard> done;  // once attached
    Home home = nullptr;
    bool gave_way = false;  // the place of a holder that gave way
    bool attached = false;
    std::optional<Guard> granted;  // the lock, when it came before the waiter was attached
  };
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> queue;
    // Set while the holder waits for its home, until it lets go or gives way.
    Home holder_home = nullptr;
    std::function<void()> stranger_queued;
    bool stranger(const Waiter& waiter) const { return !waiter.home || waiter.home != holder_home; }
  };
  struct CancelWaiter {
    // Spelled out because asio emplaces it with parentheses, which clang 14 does not accept for aggregates.
    CancelWaiter(std::shared_ptr<State> s, std::weak_ptr<Waiter> w) : state(std::move(s)), waiter(std::move(w)) {}
    std::shared_ptr<State> state;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type);
  };

  static Place take_place(const std::shared_ptr<State>& state, Home home);
  static void release(std::shared_ptr<State> state);

  std::shared_ptr<State> state() {
    return state_.get([](const std::shared_ptr<State>*) { return std::make_shared<State>(); });
  }

  PerGeneration<std::shared_ptr<State>> state_;
};

}  // namespace norvane::runtime
