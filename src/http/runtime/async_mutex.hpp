#pragma once
// A fair asynchronous mutex: waiters are served in the order they asked. A waiter cancelled while queued
// leaves the queue; one cancelled after it was granted the lock still receives a Guard, whose destruction
// passes the lock on, so a cancellation can never strand the lock.
//
// A holder that is only waiting on someone else before it lets go (a stream's chunk waiting for an event loop to
// hand it over) may stand aside for waiters that must not wait on that: a waiter that asks with
// `Urgency::Urgent` runs the holder's `on_urgent_waiter` callback as it queues (see Guard).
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

 public:
  enum class Urgency { Patient, Urgent };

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

    // Registers `stand_aside`, run once, on the queuing thread and without any lock of the mutex held, when an
    // urgent waiter queues while this guard holds the lock; it is forgotten when the lock is let go. False,
    // with nothing registered, when an urgent waiter is already queued.
    bool on_urgent_waiter(std::function<void()> stand_aside);

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex() : state_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Completes with (error_code, Guard); the error is runtime::cancelled() when cancelled while queued.
  template <class Token>
  auto async_lock(Token&& token, Urgency urgency = Urgency::Patient) {
    return asio::async_initiate<Token, void(std::error_code, Guard)>(
        [state = state(), urgency](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto waiter = std::make_shared<Waiter>();
          waiter->urgent = urgency == Urgency::Urgent;
          waiter->done = Completion<std::error_code, Guard>(std::move(handler), executor());
          if (slot.is_connected()) {
            slot.template emplace<CancelWaiter>(state, std::weak_ptr<Waiter>(waiter));
          }
          enqueue(state, std::move(waiter));
        },
        token);
  }

  // As async_lock; cancellation surfaces as a std::system_error of runtime::cancelled().
  asio::awaitable<Guard> lock(Urgency urgency = Urgency::Patient) {
    return async_lock(asio::use_awaitable, urgency);
  }

  std::optional<Guard> try_lock();

 private:
  struct Waiter {
    Completion<std::error_code, Guard> done;
    bool urgent = false;
  };
  struct State {
    std::mutex mutex;
    bool locked = false;
    std::deque<std::shared_ptr<Waiter>> queue;
    std::function<void()> on_urgent_waiter;  // the holder's, until it lets go
  };
  struct CancelWaiter {
    // Spelled out because asio emplaces it with parentheses, which clang 14 does not accept for aggregates.
    CancelWaiter(std::shared_ptr<State> s, std::weak_ptr<Waiter> w) : state(std::move(s)), waiter(std::move(w)) {}
    std::shared_ptr<State> state;
    std::weak_ptr<Waiter> waiter;
    void operator()(asio::cancellation_type type);
  };

  static void enqueue(const std::shared_ptr<State>& state, std::shared_ptr<Waiter> waiter);
  static void release(std::shared_ptr<State> state);

  std::shared_ptr<State> state() {
    return state_.get([](const std::shared_ptr<State>*) { return std::make_shared<State>(); });
  }

  PerGeneration<std::shared_ptr<State>> state_;
};

}  // namespace norvane::runtime
