#include "http/runtime/async_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

namespace norvane::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// One single-threaded context per test makes the interleavings exact: every step below runs the queued
// handlers with poll() and then looks at what happened.
struct Fixture {
  asio::io_context ctx;
  AsyncMutex mutex;
  std::vector<std::string> log;

  // A task that takes the lock, logs `name`, awaits one more step and keeps the lock until `hold` is
  // destroyed by the task finishing.
  void spawn_locker(const std::string& name, asio::cancellation_signal* cancel = nullptr) {
    spawn(name, mutex.lock(), cancel);
  }
  // The same for a place taken earlier.
  void spawn_at(const std::string& name, AsyncMutex::Place place) { spawn(name, std::move(place).wait(), nullptr); }

 private:
  void spawn(const std::string& name, asio::awaitable<AsyncMutex::Guard> lock, asio::cancellation_signal* cancel) {
    // Coroutine lambdas take their state as parameters: captures would dangle once the lambda is gone.
    auto task = [](Fixture* f, std::string name, asio::awaitable<AsyncMutex::Guard> lock) -> asio::awaitable<void> {
      auto guard = co_await std::move(lock);
      f->log.push_back(name);
      asio::steady_timer pause(f->ctx, 1ms);  // a further, cancellable suspension while holding the lock
      co_await pause.async_wait(asio::use_awaitable);
      f->log.push_back(name + " done");
    };
    auto on_end = [this, name](std::exception_ptr e) {
      if (e) log.push_back(name + " aborted");
    };
    if (cancel)
      asio::co_spawn(ctx, task(this, name, std::move(lock)), asio::bind_cancellation_slot(cancel->slot(), on_end));
    else
      asio::co_spawn(ctx, task(this, name, std::move(lock)), on_end);
  }
};

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  Fixture f;
  auto held = f.mutex.try_lock();
  ASSERT_TRUE(held);
  for (const char* n : {"a", "b", "c", "d"}) f.spawn_locker(n);
  f.ctx.poll();
  EXPECT_TRUE(f.log.empty());
  EXPECT_FALSE(f.mutex.try_lock());
  held.reset();
  f.ctx.run_for(2s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"a", "a done", "b", "b done", "c", "c done", "d", "d done"}));
  EXPECT_TRUE(f.mutex.try_lock());
}

TEST(AsyncMutex, PlacesAreServedInTheOrderTakenWhateverTheOrderAwaited) {
  Fixture f;
  auto held = f.mutex.try_lock();
  ASSERT_TRUE(held);
  auto first = f.mutex.queue_up();
  auto second = f.mutex.queue_up();
  f.spawn_at("second", std::move(second));
  f.ctx.poll();
  f.spawn_at("first", std::move(first));
  f.ctx.poll();
  EXPECT_TRUE(f.log.empty());
  held.reset();
  f.ctx.run_for(2s);
  EXPECT_EQ(f.log, (std::vector<std::string>{"first", "first done", "second", "second done"}));
  EXPECT_TRUE(f.mutex.try_lock());
}

TEST(AsyncMutex, APlaceDroppedBeforeItIsAwaitedNeverStrandsTheLock) {
  struct Case {
    const char* name;
    bool held;           // whether the lock is held when the place is taken
    bool release_first;  // whether the holder lets go (granting the place) before the place is dropped
  };
  const Case cases[] = {
      {"granted when taken", false, false},
      {"dropped while queued", true, false},
      {"granted while unawaited", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::optional<AsyncMutex::Guard> held;
    if (c.held) held = f.mutex.try_lock();
    std::optional<AsyncMutex::Place> place = f.mutex.queue_up();
    EXPECT_FALSE(f.mutex.try_lock()) << "a place taken leaves no gap for try_lock";
    f.spawn_locker("later");
    f.ctx.poll();
    if (c.release_first) {
      held.reset();
      f.ctx.poll();
      EXPECT_TRUE(f.log.empty()) << "the lock went past the place that had come first";
    }
    place.reset();
    held.reset();
    f.ctx.run_for(2s);
    EXPECT_EQ(f.log, (std::vector<std::string>{"later", "later done"}));
    EXPECT_TRUE(f.mutex.try_lock()) << "the lock was stranded";
  }
}

TEST(AsyncMutex, HasWaitersWhileAPlaceIsQueuedAndNotOnceItLeftOrWasServed) {
  Fixture f;
  EXPECT_FALSE(f.mutex.has_waiters()) << "free";
  std::optional<AsyncMutex::Guard> held = f.mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(f.mutex.has_waiters()) << "held, nobody queued";
  std::optional<AsyncMutex::Place> left = f.mutex.queue_up();
  EXPECT_TRUE(f.mutex.has_waiters()) << "a place taken";
  left.reset();
  EXPECT_FALSE(f.mutex.has_waiters()) << "the place left";
  f.spawn_locker("waiter");
  f.ctx.poll();
  EXPECT_TRUE(f.mutex.has_waiters()) << "an awaited place";
  held.reset();
  f.ctx.run_for(2s);
  EXPECT_FALSE(f.mutex.has_waiters()) << "served";
  EXPECT_EQ(f.log, (std::vector<std::string>{"waiter", "waiter done"}));
}

TEST(AsyncMutex, CancellationAtEachPoint) {
  // Four waiters queue behind a held lock; each case cancels one of them at a different moment.
  struct Case {
    const char* name;
    int victim;  // index of the cancelled waiter
    enum { Queued, GrantedNotResumed, HoldingLock } when;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"while queued", 1, Case::Queued, {"w1 aborted", "w0", "w0 done", "w2", "w2 done", "w3", "w3 done"}},
      {"queued at the front", 0, Case::Queued, {"w0 aborted", "w1", "w1 done", "w2", "w2 done", "w3", "w3 done"}},
      // Granted, then cancelled before it ran: it still holds a Guard, and its next suspension point unwinds
      // it, which passes the lock on.
      {"after the grant", 0, Case::GrantedNotResumed, {"w0", "w0 aborted", "w1", "w1 done", "w2", "w2 done", "w3", "w3 done"}},
      {"while holding", 0, Case::HoldingLock, {"w0", "w0 aborted", "w1", "w1 done", "w2", "w2 done", "w3", "w3 done"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<asio::cancellation_signal> signals(4);
    auto held = f.mutex.try_lock();
    for (int i = 0; i < 4; ++i) f.spawn_locker("w" + std::to_string(i), &signals[i]);
    f.ctx.poll();
    if (c.when == Case::Queued) {
      signals[c.victim].emit(asio::cancellation_type::terminal);
      f.ctx.poll();
      held.reset();
    } else if (c.when == Case::GrantedNotResumed) {
      held.reset();  // posts the grant to w0 without running it
      signals[c.victim].emit(asio::cancellation_type::terminal);
    } else {
      held.reset();
      f.ctx.run_one();  // w0 resumes with the lock and suspends again
      ASSERT_EQ(f.log, std::vector<std::string>{"w0"});
      signals[c.victim].emit(asio::cancellation_type::terminal);
    }
    f.ctx.run_for(2s);
    EXPECT_EQ(f.log, c.expected);
    EXPECT_TRUE(f.mutex.try_lock()) << "the lock was stranded";
  }
}

TEST(AsyncMutex, ExclusionHoldsUnderRacingTimeoutsOnTheRuntime) {
  // Many tasks on the multi-threaded runtime race the lock against short timers, so cancellations land
  // queued, mid-grant and after the grant in every order. The lock must never be held twice and must end free.
  struct Shared {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<int> acquired{0};
  };
  auto shared = std::make_shared<Shared>();
  constexpr int kTasks = 400;
  auto task = [](std::shared_ptr<Shared> s, int seed) -> asio::awaitable<void> {
    std::minstd_rand rng(seed);
    for (int round = 0; round < 20; ++round) {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(rng() % 60));
      auto result = co_await (s->mutex.lock() || timer.async_wait(asio::use_awaitable));
      if (result.index() == 0) {
        if (s->inside.fetch_add(1) != 0) s->overlap = true;
        s->acquired.fetch_add(1);
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        s->inside.fetch_sub(1);
      }
    }
  };
  std::vector<std::future<void>> done;
  // Each task runs on its own strand, as every request does: asio's `||` needs its branches serialised.
  for (int i = 0; i < kTasks; ++i)
    done.push_back(asio::co_spawn(asio::make_strand(io_context()), task(shared, i), asio::use_future));
  for (auto& d : done) ASSERT_EQ(d.wait_for(20s), std::future_status::ready) << "a task never finished";
  auto& mutex = shared->mutex;
  auto& overlap = shared->overlap;
  auto& acquired = shared->acquired;
  EXPECT_FALSE(overlap.load());
  EXPECT_GT(acquired.load(), 0);
  EXPECT_TRUE(mutex.try_lock()) << "the lock was stranded";
}

}  // namespace
}  // namespace norvane::runtime
