#pragma once
// A stored, type-erased completion handler for asynchronous operations whose result is produced elsewhere
// (another thread, a curl callback). complete() never runs the handler inline: it is deferred to the handler's
// own executor, so results can be delivered while holding a lock or from inside the operation's initiation.
// On a thread that already runs that executor the deferral is a continuation of the current handler and wakes
// no other thread; from elsewhere it wakes the executor's thread once.
#include <memory>
#include <tuple>
#include <utility>

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/defer.hpp>
#include <asio/prefer.hpp>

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
          work(asio::prefer(asio::get_associated_executor(handler, fallback),
                            asio::execution::outstanding_work.tracked)) {}

    // The work count travels with the deferred handler and is released where it runs: once deferred, the
    // handler may run, and its thread return and end, before this thread has left defer, so nothing here may
    // touch the executor afterwards.
    void deliver(std::tuple<Args...> args) override {
      auto ex = asio::get_associated_executor(handler, work);
      auto run = [h = std::move(handler), args = std::move(args), work = std::move(work)]() mutable {
        std::apply(std::move(h), std::move(args));
      };
      asio::defer(ex, std::move(run));
    }

    Handler handler;
    // Keeps the handler's executor from running out of work while the result is pending.
    decltype(asio::prefer(std::declval<Executor>(), asio::execution::outstanding_work.tracked)) work;
  };

  std::unique_ptr<Base> impl_;
};

}  // namespace norvane::runtime
