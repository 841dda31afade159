#include "runtime/async_mutex.hpp"

#include <algorithm>

namespace norvane::runtime {

void AsyncMutex::Guard::unlock() {
  if (state_) release(std::move(state_));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto current = state();
  std::lock_guard lock(current->mutex);
  if (current->locked) return std::nullopt;
  current->locked = true;
  return Guard(std::move(current));
}

void AsyncMutex::enqueue(const std::shared_ptr<State>& state, std::shared_ptr<Waiter> waiter) {
  std::lock_guard lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    waiter->done.complete({}, Guard(state));
    return;
  }
  state->queue.push_back(std::move(waiter));
}

void AsyncMutex::release(std::shared_ptr<State> state) {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state->mutex);
    if (state->queue.empty()) {
      state->locked = false;
      return;
    }
    next = std::move(state->queue.front());
    state->queue.pop_front();
  }
  // The lock stays taken and moves to `next`; should its completion never run, the Guard inside it is
  // destroyed with it and releases again.
  next->done.complete({}, Guard(std::move(state)));
}

void AsyncMutex::CancelWaiter::operator()(asio::cancellation_type type) {
  if (type == asio::cancellation_type::none) return;
  auto target = waiter.lock();
  if (!target) return;
  {
    std::lock_guard lock(state->mutex);
    auto it = std::find(state->queue.begin(), state->queue.end(), target);
    // Not queued any more: it was granted, and its Guard is already on its way.
    if (it == state->queue.end()) return;
    state->queue.erase(it);
  }
  target->done.complete(asio::error::operation_aborted, Guard());
}

}  // namespace norvane::runtime
