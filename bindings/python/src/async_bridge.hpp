#pragma once
// Awaitable calls: an asyncio future on the caller's running loop, completed from the loop's own thread when a
// core operation on the shared runtime ends. The call never waits for I/O. Cancelling the future cancels the
// operation (and with it the upstream exchange); a future that is dropped instead still gets completed, since
// the call holds it.
//
// A request starts on the loop's next step, not at the call: the calls of one step are started together by one
// callback, which lets go of those whose futures were cancelled meanwhile, so a call cancelled before its loop
// ran again never reaches the runtime and sends nothing. A read of an open stream sends nothing and starts at
// once, so that it takes its turn among the stream's readers when it is made.
//
// Completions reach a loop through its mailbox: the worker that finishes an operation queues it there and,
// only when the mailbox was empty, takes the GIL once to schedule one flush with the loop's
// call_soon_threadsafe. The flush, on the loop's thread, completes every future queued meanwhile, so a burst of
// completions costs one loop wake-up, not one each.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <concepts>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "py_ref.hpp"
#include "base/fork.hpp"
#include "base/limits.hpp"
#include "http/runtime/async_mutex.hpp"
#include "http/runtime/http_client.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::python {

namespace bridge {

// The link between the future's done-callback (on the loop's thread) and the operation (on the runtime). Holds
// nothing of Python, so either side may drop it anywhere.
struct CancelLink {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(runtime::io_context())};
  asio::cancellation_signal signal;
  // Set the moment the future is cancelled: an operation not yet started never starts, and its requests open
  // no connection and send nothing from then on.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  bool finished = false;               // the operation has completed; touched on the strand only
  // In a forked child the strand is the parent's runtime's: never posted to, never destroyed there.
  const ForkStamp made;
};

class AwaitCall;

// What an ended operation gives its future, made into Python on the loop's thread with the GIL held: a new
// reference, or nullptr with the error to set on the future.
class Outcome {
 public:
  virtual ~Outcome() = default;
  // On the loop's thread, first: the call back when its result is there to produce, or nullptr when the outcome
  // kept the call to finish it again once the result is there.
  virtual std::unique_ptr<AwaitCall> take_or_park(std::unique_ptr<AwaitCall> call);
  virtual PyObject* produce() = 0;
};

template <class T>
class ValueOutcome final : public Outcome {
 public:
  ValueOutcome(PyObject* (*convert)(T&&), T value) : convert_(convert), value_(std::move(value)) {}
  PyObject* produce() override { return convert_(std::move(value_)); }

 private:
  PyObject* (*convert_)(T&&);
  T value_;
};

// A result that holds others back until its loop takes it, such as a stream's chunk with the stream's read permit
// (json_entry.hpp), and that gives way to a reader from elsewhere meanwhile: it goes back where it came from, and
// the read it returns gets the next one instead.
template <class T>
concept WaitsForItsLoop = requires(T& value, runtime::AsyncMutex::Home home, std::function<void()> give_way) {
  { value.wait_for_home(home, std::move(give_way)) } -> std::same_as<runtime::AsyncMutex::Strangers>;
  { std::move(value).give_way() } -> std::same_as<asio::awaitable<T>>;
};

// An operation that ended by a C++ exception (a bug): the future fails with the bridge's fault type, which unlike
// the binding's own derives from Exception, so the awaiting task handles it as it would any failed await.
std::unique_ptr<Outcome> fault_outcome(const std::exception_ptr& fault);

struct Mailbox;

// The Python side of one awaitable call: the running loop and the future. Its
// references are dropped on the loop's thread with the GIL held, or leaked once the interpreter is going away;
// a call destroyed while it still holds them leaks them, never touching Python without the GIL.
class AwaitCall {
 public:
  // Starts the call's operation on the runtime.
  using Operation = std::function<void(std::unique_ptr<AwaitCall>)>;

  // On the calling thread with the GIL held: finds the running loop, creates the future and
  // registers its done-callback. nullptr with the Python error set (asyncio's own error without a running loop).
  static std::unique_ptr<AwaitCall> start();
  ~AwaitCall();
  AwaitCall(const AwaitCall&) = delete;
  AwaitCall& operator=(const AwaitCall&) = delete;

  PyObject* future() const noexcept { return future_.get(); }
  PyObject* loop() const noexcept { return loop_.get(); }
  const std::shared_ptr<CancelLink>& link() const noexcept { return link_; }

  // On the calling thread with the GIL held: queues the call to have `operation` started on the loop's next
  // step, unless its future is cancelled first. False with the Python error set when the loop refuses.
  static bool start_soon(std::unique_ptr<AwaitCall> call, Operation operation);
  // Starts the call's operation, which runs once.
  static void run(std::unique_ptr<AwaitCall> call);

  // On the runtime once the operation has ended, without the GIL: queues the call with its outcome (nullptr: the
  // one it has) in its loop's mailbox, scheduling a flush when none is pending.
  static void finish(std::unique_ptr<AwaitCall> call, std::unique_ptr<Outcome> outcome) noexcept;

  // On the loop's thread, from a flush: completes the future (unless it was cancelled) and drops the references,
  // or leaves the call to its outcome to be finished again.
  static void complete_on_loop(std::unique_ptr<AwaitCall> call) noexcept;
  // With the GIL held: drops the references without completing the future.
  void drop_references() noexcept;

 private:
  friend struct Mailbox;
  AwaitCall() = default;

  PyRef loop_;
  PyRef future_;
  std::shared_ptr<CancelLink> link_ = std::make_shared<CancelLink>();
  std::shared_ptr<Mailbox> mailbox_;
  std::uint64_t generation_ = 0;
  std::unique_ptr<Outcome> outcome_;
  Operation operation_;  // until the call starts
};

// Runs `op` unless the call was cancelled before its first step. Cancelled later, `op` ends where it checks
// (http/runtime/cancelled.hpp), never by asio's own error.
template <class T>
asio::awaitable<T> unless_cancelled(std::shared_ptr<CancelLink> link, asio::awaitable<T> op) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (link->cancelled->load(std::memory_order_acquire)) co_return T{};  // never delivered: the future is cancelled
  co_return co_await std::move(op);
}

inline std::unique_ptr<AwaitCall> Outcome::take_or_park(std::unique_ptr<AwaitCall> call) { return call; }

// Such a result while it waits for its loop. A reader that must not wait for this loop for long (a blocking read,
// or a read of another loop) makes it give way unless the loop has taken it within limits::kLoopTakeoverDelay (a
// reader that gave way before: limits::kLoopTakeBackDelay): the value goes back, the reader takes it, and this
// call reads again at once, right behind that reader. The loop takes whichever value the call holds when it comes; should it come while the
// call reads again, the call is parked here and finished again with the value read. Dropped undelivered (the future
// was cancelled), the value goes back. So a value is its caller's only once its loop has taken it.
template <WaitsForItsLoop T>
class HeldForLoopOutcome final : public Outcome {
 public:
  HeldForLoopOutcome(PyObject* (*convert)(T&&), std::shared_ptr<CancelLink> link, runtime::AsyncMutex::Home home,
                     T value)
      : convert_(convert), held_(std::make_shared<Held>(std::move(link), home)) {
    Held::hold(held_, std::move(value));
  }
  ~HeldForLoopOutcome() override { held_->drop(); }

  std::unique_ptr<AwaitCall> take_or_park(std::unique_ptr<AwaitCall> call) override {
    std::lock_guard lock(held_->mutex);
    if (held_->value) {
      taken_ = std::exchange(held_->value, std::nullopt);
      return call;
    }
    if (held_->reading_again) {
      held_->parked = std::move(call);
      return nullptr;
    }
    return call;  // a read again that failed
  }
  PyObject* produce() override {
    if (taken_) return convert_(std::move(*std::exchange(taken_, std::nullopt)));
    if (held_->fault) return held_->fault->produce();
    PyErr_SetString(PyExc_SystemError, "an awaitable read was completed without its value");
    return nullptr;
  }

 private:
  struct Held {
    Held(std::shared_ptr<CancelLink> l, runtime::AsyncMutex::Home h) : link(std::move(l)), home(h) {}

    const std::shared_ptr<CancelLink> link;
    const runtime::AsyncMutex::Home home;
    std::mutex mutex;
    std::optional<T> value;  // until the loop takes it, or it gives way
    std::uint64_t holds = 0;  // counts the values held, so a late call for an earlier one does nothing
    bool reading_again = false;
    bool dropped = false;
    std::unique_ptr<AwaitCall> parked;  // the call, when its loop came while it read again
    std::unique_ptr<Outcome> fault;     // a read again that ended by a C++ exception

    static void hold(const std::shared_ptr<Held>& self, T value) {
      runtime::AsyncMutex::Strangers strangers = runtime::AsyncMutex::Strangers::None;
      std::uint64_t hold = 0;
      {
        std::lock_guard lock(self->mutex);
        if (self->dropped) return;  // `value` goes back as it is destroyed
        hold = hold_locked(self, std::move(value), strangers);
      }
      give_way_to(self, hold, strangers);
    }

    // With `mutex` held: holds `value`, and says who is queued from elsewhere (see give_way_to). Its hold's number.
    static std::uint64_t hold_locked(const std::shared_ptr<Held>& self, T value,
                                     runtime::AsyncMutex::Strangers& strangers) {
      self->value.emplace(std::move(value));
      const std::uint64_t hold = ++self->holds;
      strangers = self->value->wait_for_home(self->home, [weak = std::weak_ptr<Held>(self), hold] {
        if (auto held = weak.lock()) give_way_after(held, hold, limits::kLoopTakeoverDelay);
      });
      return hold;
    }

    static void give_way_to(const std::shared_ptr<Held>& self, std::uint64_t hold,
                            runtime::AsyncMutex::Strangers strangers) {
      if (strangers == runtime::AsyncMutex::Strangers::Waiting)
        give_way_after(self, hold, limits::kLoopTakeoverDelay);
      else if (strangers == runtime::AsyncMutex::Strangers::GaveWay)
        give_way_after(self, hold, limits::kLoopTakeBackDelay);
    }

    // A loop that runs takes its value within the delay, so readers are served in the order they asked.
    static void give_way_after(const std::shared_ptr<Held>& self, std::uint64_t hold, std::chrono::milliseconds delay) {
      auto timer = std::make_shared<asio::steady_timer>(self->link->strand, delay);
      timer->async_wait([timer, weak = std::weak_ptr<Held>(self), hold](std::error_code error) {
        if (auto held = weak.lock(); held && !error) give_way(held, hold);
      });
    }

    static void give_way(const std::shared_ptr<Held>& self, std::uint64_t hold) {
      std::optional<asio::awaitable<T>> again;
      {
        std::lock_guard lock(self->mutex);
        if (self->dropped || hold != self->holds || !self->value) return;
        again.emplace(std::move(*self->value).give_way());
        self->value.reset();
        self->reading_again = true;
      }
      // On the strand, where the call's cancellation is sent: while it reads again, a cancelled future drops the
      // read at its waiting point, as it would the first.
      asio::post(self->link->strand, [self, again = std::move(*again)]() mutable {
        CancelLink& link = *self->link;
        link.finished = false;
        asio::co_spawn(link.strand, unless_cancelled(self->link, std::move(again)),
                       asio::bind_cancellation_slot(link.signal.slot(),
                                                    [self](std::exception_ptr failed, T value) mutable noexcept {
                                                      self->link->finished = true;
                                                      read_again(self, failed, std::move(value));
                                                    }));
      });
    }

    static void read_again(const std::shared_ptr<Held>& self, const std::exception_ptr& failed, T value) {
      const bool cancelled = self->link->cancelled->load(std::memory_order_acquire);
      runtime::AsyncMutex::Strangers strangers = runtime::AsyncMutex::Strangers::None;
      std::uint64_t hold = 0;
      std::unique_ptr<AwaitCall> parked;
      {
        // One hold of the lock, so the loop never finds the call neither reading again nor holding a value.
        std::lock_guard lock(self->mutex);
        self->reading_again = false;
        parked = std::move(self->parked);
        if (failed && !cancelled)
          self->fault = fault_outcome(failed);
        else if (!failed && !cancelled && !self->dropped)
          hold = hold_locked(self, std::move(value), strangers);
      }
      // A cancelled call is let go where its future is looked at; its value, if any, goes back as it is destroyed.
      give_way_to(self, hold, strangers);
      if (parked) AwaitCall::finish(std::move(parked), nullptr);
    }

    void drop() {
      std::optional<T> released;
      {
        std::lock_guard lock(mutex);
        dropped = true;
        released = std::exchange(value, std::nullopt);
      }
    }
  };

  PyObject* (*convert_)(T&&);
  std::shared_ptr<Held> held_;
  std::optional<T> taken_;  // by the loop, on its thread
};

template <class T>
std::unique_ptr<Outcome> value_outcome(PyObject* (*convert)(T&&), T value, const AwaitCall& call) {
  if constexpr (WaitsForItsLoop<T>)
    return std::make_unique<HeldForLoopOutcome<T>>(convert, call.link(), call.loop(), std::move(value));
  else
    return std::make_unique<ValueOutcome<T>>(convert, std::move(value));
}

}  // namespace bridge

// When an awaitable call's operation starts (see the top of this file).
enum class Start { NextStep, Now };

// Makes the future that will receive `convert`'s result (or the error it raises) of the operation
// `make(abandoned)` gives, which starts on the runtime as `start` says; `abandoned` is set once the future is
// cancelled. Call with the GIL held. Without a running loop the error is raised here and no operation is made;
// nothing is sent.
template <class T, Start start = Start::NextStep, class Make>
PyObject* spawn_awaitable(Make make, PyObject* (*convert)(T&&)) {
  std::unique_ptr<bridge::AwaitCall> call = bridge::AwaitCall::start();
  if (!call) return nullptr;
  // Borrowed: the call cannot drop its reference before this thread lets go of the GIL.
  PyObject* future = call->future();
  auto operation = [make = std::move(make), convert](std::unique_ptr<bridge::AwaitCall> call) mutable {
    std::shared_ptr<bridge::CancelLink> link = call->link();
    asio::awaitable<T> op = make(runtime::AbandonFlag(link->cancelled));
    asio::co_spawn(link->strand, bridge::unless_cancelled(link, std::move(op)),
                   asio::bind_cancellation_slot(
                       link->signal.slot(),
                       [call = std::move(call), convert](std::exception_ptr fault, T result) mutable noexcept {
                         // Completion runs on the strand, as does every cancellation sent to it.
                         call->link()->finished = true;
                         std::unique_ptr<bridge::Outcome> outcome;
                         if (fault)
                           outcome = bridge::fault_outcome(fault);
                         else
                           outcome = bridge::value_outcome<T>(convert, std::move(result), *call);
                         bridge::AwaitCall::finish(std::move(call), std::move(outcome));
                       }));
  };
  if constexpr (start == Start::Now) {
    Py_INCREF(future);
    operation(std::move(call));
    return future;
  } else {
    if (!bridge::AwaitCall::start_soon(std::move(call), std::move(operation))) return nullptr;
    Py_INCREF(future);
    return future;
  }
}

// The bridge's process-wide objects, each made once into binding_state.hpp: a new reference, or nullptr with the
// Python error set. With the GIL held.
PyObject* make_abandoning_future_type();  // _norvane.AbandoningFuture: see future_for_call
PyObject* make_awaitable_fault_type();    // _norvane.AwaitableFault: a bug met by an awaitable call
PyObject* make_flush_function();          // completes a loop's queued futures
PyObject* make_start_function();          // starts a loop's queued calls

// For a result already at hand on the loop's own thread, which needs no worker: the calling thread's running
// loop (nullptr with asyncio's error set), and a future of it that is already done with `value` (a new
// reference, or nullptr for the pending Python error, which becomes the future's exception). Being done, it
// cannot be cancelled: a reader awaiting it cannot lose the value. Call with the GIL held; nullptr with the
// error set when the future cannot be made.
PyRef running_loop();
PyObject* future_already_done(PyObject* loop, PyObject* value);

// For a blocking call made on a thread whose event loop is running (from inside one of its tasks or callbacks):
// completes here the futures of that loop whose results are waiting for it, as its next flush would, since the
// loop cannot run before this call returns. True when it completed any. With the GIL held; asyncio is not
// imported for it.
bool complete_futures_waiting_for_this_thread();

}  // namespace norvane::python
