#include "http/runtime/async_mutex.hpp"

#include <algorithm>
#include <utility>

#include "http/runtime/cancelled.hpp"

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

bool AsyncMutex::has_waiters() {
  auto current = state();
  std::lock_guard lock(current->mutex);
  return !current->queue.empty();
}

AsyncMutex::Place AsyncMutex::queue_up() { return take_place(state()); }

AsyncMutex::Place AsyncMutex::take_place(const std::shared_ptr<State>& state) {
  auto waiter = std::make_shared<Waiter>();
  std::lock_guard lock(state->mutex);
  if (!state->locked) {
    state->locked = true;
    waiter->granted.emplace(Guard(state));
  } else {
    state->queue.push_back(waiter);
  }
  return Place(state, std::move(waiter));
}

void AsyncMutex::Place::leave() noexcept {
  if (!waiter_) return;
  std::optional<Guard> granted;  // let go outside the inner lock, passing the lock on
  {
    std::lock_guard lock(state_->mutex);
    auto it = std::find(state_->queue.begin(), state_->queue.end(), waiter_);
    if (it != state_->queue.end())
      state_->queue.erase(it);
    else
      granted = std::exchange(waiter_->granted, std::nullopt);
  }
  waiter_.reset();
  state_.reset();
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
    if (!next->attached) {
      // Its place was taken but is not awaited yet: the lock waits in it.
      next->granted.emplace(Guard(std::move(state)));
      return;
    }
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
    // Not queued any more: it was granted, and its Guard is already on its way. (Only an attached waiter has a
    // cancellation handler, and it is attached on the thread that cancels it.)
    if (it == state->queue.end() || !(*it)->attached) return;
    state->queue.erase(it);
  }
  target->done.complete(cancelled(), Guard());
}

}  // namespace norvane::runtime
