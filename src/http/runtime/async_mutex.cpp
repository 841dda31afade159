#include "http/runtime/async_mutex.hpp"

#include <algorithm>
#include <utility>

#include "http/runtime/cancelled.hpp"

namespace norvane::runtime {

void AsyncMutex::Guard::unlock() {
  if (state_) release(std::move(state_));
}

AsyncMutex::Strangers AsyncMutex::Guard::wait_for_home(Home home, std::function<void()> stranger_queued) {
  if (!state_) return Strangers::None;
  std::lock_guard lock(state_->mutex);
  state_->holder_home = home;
  Strangers found = Strangers::None;
  for (const auto& waiter : state_->queue) {
    if (!state_->stranger(*waiter)) continue;
    if (!waiter->gave_way) return Strangers::Waiting;
    found = Strangers::GaveWay;
  }
  state_->stranger_queued = std::move(stranger_queued);
  return found;
}

AsyncMutex::Place AsyncMutex::Guard::give_way() {
  if (!state_) return {};
  std::shared_ptr<State> state = std::move(state_);
  auto mine = std::make_shared<Waiter>();
  mine->gave_way = true;
  std::shared_ptr<Waiter> next;
  std::function<void()> forgotten;  // destroyed outside the lock
  {
    std::lock_guard lock(state->mutex);
    mine->home = state->holder_home;
    forgotten = std::exchange(state->stranger_queued, {});
    auto it = std::find_if(state->queue.begin(), state->queue.end(), [&](const auto& w) { return state->stranger(*w); });
    if (it == state->queue.end()) {
      mine->granted.emplace(Guard(state));
      return Place(std::move(state), std::move(mine));
    }
    next = std::move(*it);
    state->queue.erase(it);
    state->queue.push_front(mine);
    if (!next->attached) {
      next->granted.emplace(Guard(state));
      return Place(std::move(state), std::move(mine));
    }
  }
  next->done.complete({}, Guard(state));
  return Place(std::move(state), std::move(mine));
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  auto current = state();
  std::lock_guard lock(current->mutex);
  if (current->locked) return std::nullopt;
  current->locked = true;
  return Guard(std::move(current));
}

AsyncMutex::Place AsyncMutex::queue_up(Home home) { return take_place(state(), home); }

AsyncMutex::Place AsyncMutex::take_place(const std::shared_ptr<State>& state, Home home) {
  auto waiter = std::make_shared<Waiter>();
  waiter->home = home;
  std::function<void()> tell_holder;
  {
    std::lock_guard lock(state->mutex);
    if (!state->locked) {
      state->locked = true;
      waiter->granted.emplace(Guard(state));
      return Place(state, std::move(waiter));
    }
    if (state->stranger_queued && state->stranger(*waiter)) tell_holder = std::exchange(state->stranger_queued, {});
    state->queue.push_back(waiter);
  }
  if (tell_holder) tell_holder();  // may pass the lock to this very place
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
  std::function<void()> forgotten;  // the holder's callback, destroyed outside the lock
  {
    std::lock_guard lock(state->mutex);
    forgotten = std::exchange(state->stranger_queued, {});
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
