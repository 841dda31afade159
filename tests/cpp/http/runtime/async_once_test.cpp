/*
 * Tests AsyncOnce<std::string>: callers that arrive together share one running initialiser, and a
 * failed or cancelled initialiser leaves the value empty so a later caller starts its own. Every
 * caller is a coroutine on one single-threaded io_context, and the test moves it forward step by
 * step with poll(). Each initialiser waits on its own gate timer until the test opens it. The
 * shared `inits` counter picks the outcome, so the nth initialiser to start returns outcomes[n].
 */
#include "http/runtime/async_once.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>

namespace norvane::runtime {
namespace {

using namespace std::chrono_literals;
using Made = Expected<std::string, std::string>;

struct Fixture {
  asio::io_context ctx;
  AsyncOnce<std::string> once;
  int inits = 0;
  std::vector<std::string> results;  // one entry per finished caller: the value, "error: ..." or "aborted"
  // Each initialiser waits on its own gate, so the test decides when (and whether) it finishes.
  std::vector<std::shared_ptr<asio::steady_timer>> gates;

  // Every caller is given the same outcomes list. Whichever caller ends up running an initialiser
  // takes outcomes[inits] and increments `inits`, so index 0 goes to the first initialiser and
  // index 1 to the second.
  void spawn_caller(std::vector<Made> outcomes, asio::cancellation_signal* cancel = nullptr) {
    // Coroutine lambdas take their state as parameters: captures would dangle once the lambda is gone.
    auto task = [](Fixture* f, std::vector<Made> outcomes) -> asio::awaitable<void> {
      auto init = [](Fixture* f, Made outcome) -> asio::awaitable<Made> {
        // time_point::max means the timer never fires on its own; it finishes only through
        // open_gate's cancel().
        auto gate = std::make_shared<asio::steady_timer>(f->ctx, asio::steady_timer::time_point::max());
        f->gates.push_back(gate);
        // as_tuple returns operation_aborted as a value instead of throwing it, so opening the
        // gate lets the initialiser carry on.
        co_await gate->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        co_await asio::post(f->ctx, asio::use_awaitable);  // unwinds here when the caller was cancelled
        co_return outcome;
      };
      auto r = co_await f->once.get_or_try_init([&] { return init(f, outcomes.at(f->inits++)); });
      // A success yields a pointer to the stored string, which is copied into `results`; a failure
      // records the initialiser's error text.
      f->results.push_back(r.ok() ? *r.value() : "error: " + r.error());
    };
    auto on_end = [this](std::exception_ptr e) {
      if (e) results.push_back("aborted");
    };
    if (cancel)
      asio::co_spawn(ctx, task(this, outcomes), asio::bind_cancellation_slot(cancel->slot(), on_end));
    else
      asio::co_spawn(ctx, task(this, outcomes), on_end);
  }
  // Cancelling the timer finishes its pending wait, which releases the initialiser waiting on gate
  // i.
  void open_gate(std::size_t i) { gates.at(i)->cancel(); }
};

TEST(AsyncOnce, ConcurrentFirstCallersShareOneInitialiser) {
  Fixture f;
  for (int i = 0; i < 3; ++i) f.spawn_caller({Made("v")});
  f.ctx.poll();
  // Three callers but only one gate, so only the first call started an initialiser and the other
  // two are waiting on it.
  ASSERT_EQ(f.gates.size(), 1u);
  f.open_gate(0);
  f.ctx.run_for(1s);
  EXPECT_EQ(f.inits, 1);
  EXPECT_EQ(f.results, (std::vector<std::string>{"v", "v", "v"}));
  ASSERT_NE(f.once.get(), nullptr);
  EXPECT_EQ(*f.once.get(), "v");
}

TEST(AsyncOnce, FailedOrCancelledInitialiserLeavesItEmptyForTheNextCaller) {
  {
    SCOPED_TRACE("failure");
    Fixture f;
    // The first initialiser returns "boom" to its own caller only. The waiting caller then starts
    // the second initialiser, which takes outcomes[1], "second".
    f.spawn_caller({fail(std::string("boom")), Made("second")});
    f.spawn_caller({fail(std::string("boom")), Made("second")});
    f.ctx.poll();
    f.open_gate(0);
    f.ctx.poll();
    EXPECT_EQ(f.once.get(), nullptr);
    ASSERT_EQ(f.gates.size(), 2u) << "the waiting caller runs its own initialiser";
    f.open_gate(1);
    f.ctx.run_for(1s);
    EXPECT_EQ(f.results, (std::vector<std::string>{"error: boom", "second"}));
    EXPECT_EQ(*f.once.get(), "second");
  }
  {
    SCOPED_TRACE("cancelled initialiser, cancelled waiter");
    Fixture f;
    asio::cancellation_signal first, second;
    f.spawn_caller({Made("never"), Made("third")}, &first);
    f.spawn_caller({Made("never"), Made("third")}, &second);
    f.spawn_caller({Made("never"), Made("third")});
    f.ctx.poll();
    // The first caller runs the initialiser on gate 0 and the second and third wait. Cancelling
    // both leaves the third to start initialiser two with outcomes[1], "third", on gate 1. Gate 0
    // is never opened.
    second.emit(asio::cancellation_type::terminal);  // queued behind the running initialiser
    first.emit(asio::cancellation_type::terminal);   // the one running it
    f.ctx.poll();
    EXPECT_EQ(f.once.get(), nullptr);
    ASSERT_EQ(f.gates.size(), 2u);
    f.open_gate(1);
    f.ctx.run_for(1s);
    EXPECT_EQ(f.results, (std::vector<std::string>{"aborted", "aborted", "third"}));
    EXPECT_EQ(f.inits, 2);
  }
}

}  // namespace
}  // namespace norvane::runtime
