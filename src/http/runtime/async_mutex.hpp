#pragma once
// A fair asynchronous mutex: waiters are served in the order they asked. A waiter cancelled while queued
// leaves the queue; one cancelled after it was granted the lock still receives a Guard, whose destruction
// passes the lock on, so a cancellation can never strand the lock.
//
// Asking and waiting can be apart: `queue_up` takes a place in the queue at once, on the calling thread, and
// the place is awaited later, so that requests made in one order are served in that order even when the
// coroutines that await them start on different workers.
//
// In a forked child the mutex starts over unlocked with no waiters: a holder or waiter in the parent is a
// coroutine of the parent's runtime that never runs in the child, and a thread that held the inner lock at the
// fork is gone. What the parent left (its holder's state, its queue) is never touched or destroyed there.
#include <cstdint>
#include <deque>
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

  // Takes a place in the queue now.
  Place queue_up();

  // Completes with (error_code, Guard); the error is runtime::cancelled() when cancelled while queued.
  template <class Token>
  auto async_lock(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [state = state()](auto handler) { take_place(state).attach(std::move(handler)); }, token);
  }

  // As async_lock; cancellation surfaces as a std::system_error of runtime::cancelled().
  asio::awaitable<Guard> lock() { return async_lock(asio::use_awaitable); }

  std::optional<Guard> try_lock();
  // Whether a waiter is queued now.
  bool has_waiters();

 private:
  struct Waiter {
    Completion<std::error_code, Guard> done;  // once attached
    bool attached = false;
    std::optional<Guard> granted;  // the lock, when it came before the waiter was attached
  };
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> queue;
  };
  struct CancelWaiter {
    // Spelled out because asio emplaces it with parentheses, which clang 14 does not accept for aggregates.
    CancelWaiter(std::shared_ptr<State> s, std::weak_ptr<Waiter> w) : state(std::move(s)), waiter(std::move(w)) {}
    std::shared_ptr<State> state;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type);
  };

  static Place take_place(const std::shared_ptr<State>& state);
  static void release(std::shared_ptr<State> state);

  std::shared_ptr<State> state() {
    return state_.get([](const std::shared_ptr<State>*) { return std::make_shared<State>(); });
  }

  PerGeneration<std::shared_ptr<State>> state_;
};

}  // namespace norvane::runtime
