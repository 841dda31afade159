#pragma once
// A stored, type-erased completion handler for asynchronous operations whose result is produced elsewhere
// (another thread, a curl callback). complete() never runs the handler inline: it is deferred to the handler's
// own executor, so results can be delivered while holding a lock or from inside the operation's initiation.
// On a thread that already runs that executor the deferral is a continuation of the current handler and wakes
// no other thread; from elsewhere it wakes the executor's thread once.
//
// A handler of a blocking call belongs to the caller context lent to that call, which is lent again or destroyed
// once the call has returned and nothing refers to the context any more (runtime.hpp): a completion holds a share
// of it from its making to the end of its delivery, since the calling thread may run the handler and return while
// the delivering thread is still inside the context's scheduler.
#include <memory>
#include <tuple>
#include <utility>

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/execution/context.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>

#include "http/runtime/runtime.hpp"

namespace norvane::runtime {

template <class... Args>
class Completion {
 public:
  Completion() = default;
  template <class Handler, class DefaultExecutor>
  Completion(Handler&& handler, const DefaultExecutor& fallback)
      : impl_(std::make_unique<Impl<std::decay_t<Handler>, DefaultExecutor>>(std::forward<Handler>(handler),
                                                                               fallback)) {}

  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // Lets the handler go without running or destroying it: a forked child must not run the destructors of a
  // handler that belongs to the parent's runtime (a coroutine frame, a work count on the parent's reactor).
  void abandon() noexcept { (void)impl_.release(); }

  // Delivers the result and leaves this object empty.
  void complete(Args... args) {
    auto impl = std::move(impl_);
    impl->deliver(std::tuple<Args...>(std::move(args)...));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void deliver(std::tuple<Args...> args) = 0;
  };

  template <class Handler, class DefaultExecutor>
  struct Impl final : Base {
    using Executor = asio::associated_executor_t<Handler, DefaultExecutor>;
    Impl(Handler h, const DefaultExecutor& fallback)
        : handler(std::move(h)),
          keep(detail::share_if_caller(
              asio::query(asio::get_associated_executor(handler, fallback), asio::execution::context))),
          work(asio::prefer(asio::get_associated_executor(handler, fallback),
                            asio::execution::outstanding_work.tracked)) {}

    // The work count travels with the deferred handler and is released where it runs: once deferred, the
    // handler may run, and its thread return and end, before this thread has left defer. The share of a
    // caller's context is kept here until defer has returned, and never travels with the handler: a context
    // holding a handler that holds a share of it would never go.
    void deliver(std::tuple<Args...> args) override {
      auto kept = std::move(keep);
      auto ex = asio::get_associated_executor(handler, work);
      auto run = [h = std::move(handler), args = std::move(args), work = std::move(work)]() mutable {
        std::apply(std::move(h), std::move(args));
      };
      asio::defer(ex, std::move(run));
    }

    Handler handler;
    CallerShare keep;  // of a caller's context (empty for any other); declared before `work`, released after it
    // Keeps the handler's executor from running out of work while the result is pending.
    decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked)) work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace norvane::runtime
