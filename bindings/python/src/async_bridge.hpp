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
#include <asio/strand.hpp>

#include "py_ref.hpp"
#include "base/fork.hpp"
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
// (json_entry.hpp): it hears of each read that comes meanwhile, and can give way: it goes back where it came
// from, and the read it returns gets a later one instead.
template <class T>
concept WaitsForItsLoop = requires(T& value, std::function<void()> read_came) {
  { value.hear_reads(std::move(read_came)) } -> std::same_as<bool>;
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
  const std::shared_ptr<Mailbox>& mailbox() const noexcept { return mailbox_; }
  std::uint64_t generation() const noexcept { return generation_; }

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

// What an event loop can do for a result held for it. Only a loop that runs takes it.
enum class LoopState {
  Runs,     // busy or not, it runs its callbacks, among them the flush that takes the result
  Blocked,  // its thread waits in a blocking stream read of ours, so the loop cannot run before that returns
  Stopped,  // not running (never started, stopped, its thread gone), or the interpreter is going away
  Closed,
};
// The state of `loop`, whose calls' mailbox is `mailbox`. With the GIL held.
LoopState loop_state(PyObject* loop, const Mailbox& mailbox) noexcept;
// Runs `look` with the GIL held: taken (and let go again) unless the calling thread holds it. False, without
// running it, once the interpreter of `generation` is going away. Never call it holding a lock that a thread with
// the GIL may wait for.
bool with_gil(std::uint64_t generation, const std::function<void()>& look) noexcept;

// A held result whose loop ran when last looked at while a read waited behind it: looked at again by its loop's
// watch (held_loop_watch, every limits::kHeldLoopRecheck) until it needs no more looking at (false). Should the
// watch fail (its timer cannot be had), it gives way instead, as it would to a loop that stopped.
class Watched {
 public:
  virtual ~Watched() = default;
  virtual bool look_again() = 0;
  virtual void give_way_unwatched() = 0;
};
void watch_held(const std::shared_ptr<Mailbox>& mailbox, const std::weak_ptr<Watched>& held);

// The read rule for a result that WaitsForItsLoop: first come, first served, whatever its loop is doing. The read
// keeps its value, and with it its place ahead of every later read, for as long as its loop runs, busy or not.
// When a read waits behind it and the loop cannot take the value (LoopState other than Runs), it gives way at
// once: the value goes back, the next read in line takes it, and this read reads again behind the reads queued
// then. The loop is looked at only when it matters: as a read comes behind the held value, as a value is held
// with reads already queued, and, since a loop that stops tells no one, by the loop's watch while a read waits
// behind a loop that was running. A loop that is closed drops its flush, and the call with it: the value goes
// back. Should the loop come for the value while this read reads again, its call is parked here and finished
// again with the value read. Dropped undelivered (the future was cancelled), the value goes back. So a value is
// its caller's only once its loop has taken it.
template <WaitsForItsLoop T>
class HeldForLoopOutcome final : public Outcome {
 public:
  HeldForLoopOutcome(PyObject* (*convert)(T&&), const AwaitCall& call, T value)
      : convert_(convert), held_(std::make_shared<Held>(call)) {
    Held::hold(held_, std::move(value));
  }
  ~HeldForLoopOutcome() override { held_->drop(); }

  std::unique_ptr<AwaitCall> take_or_park(std::unique_ptr<AwaitCall> call) override {
    std::lock_guard lock(held_->mutex);
    switch (held_->state) {
      case State::Holding:
        taken_ = std::exchange(held_->value, std::nullopt);
        held_->state = State::Ended;
        return call;
      case State::ReadingAgain:
        held_->parked = std::move(call);
        return nullptr;
      case State::Ended:
      case State::Dropped:
        return call;  // a read again that failed
    }
    return call;
  }
  PyObject* produce() override {
    if (taken_) return convert_(std::move(*std::exchange(taken_, std::nullopt)));
    if (held_->fault) return held_->fault->produce();
    PyErr_SetString(PyExc_SystemError, "an awaitable read was completed without its value");
    return nullptr;
  }

 private:
  enum class State {
    Holding,       // a value, until the loop takes it or it gives way
    ReadingAgain,  // it gave way and reads again; the loop, should it come meanwhile, is parked
    Ended,         // the loop took the value, or a read again failed or was cancelled
    Dropped,       // the call was let go undelivered
  };

  struct Held final : Watched, std::enable_shared_from_this<Held> {
    explicit Held(const AwaitCall& call)
        : link(call.link()), loop(call.loop()), mailbox(call.mailbox()), generation(call.generation()) {}

    const std::shared_ptr<CancelLink> link;
    PyObject* const loop;  // alive while the call is: looked at only while a value is held for the call
    const std::shared_ptr<Mailbox> mailbox;
    const std::uint64_t generation;
    std::mutex mutex;
    State state = State::Ended;
    std::optional<T> value;     // while Holding
    std::uint64_t holds = 0;    // counts the values held, so a late word about an earlier one does nothing
    bool watched = false;       // on its loop's watch, for whichever value it holds
    std::unique_ptr<AwaitCall> parked;  // the call, when its loop came while it read again
    std::unique_ptr<Outcome> fault;     // a read again that ended by a C++ exception

    static void hold(const std::shared_ptr<Held>& self, T value) {
      std::uint64_t hold = 0;
      {
        std::lock_guard lock(self->mutex);
        if (self->state == State::Dropped) return;  // `value` goes back as it is destroyed
        hold = hold_locked(self, std::move(value));
      }
      if (hold) decide(self, hold);
    }

    // With `mutex` held: holds `value`. Its hold's number when reads are queued already (decide now), else 0.
    static std::uint64_t hold_locked(const std::shared_ptr<Held>& self, T value) {
      self->value.emplace(std::move(value));
      self->state = State::Holding;
      const std::uint64_t hold = ++self->holds;
      const bool queued = self->value->hear_reads([weak = std::weak_ptr<Held>(self), hold] {
        if (auto held = weak.lock()) decide(held, hold);
      });
      return queued ? hold : 0;
    }

    // A read waits behind hold `hold`: it keeps its value while the loop runs, and gives way otherwise.
    static void decide(const std::shared_ptr<Held>& self, std::uint64_t hold) {
      switch (self->look(hold)) {
        case Look::Over:
          return;
        case Look::GiveWay:
          give_way(self, hold);
          return;
        case Look::Keep:
          break;
      }
      {
        std::lock_guard lock(self->mutex);
        if (self->state != State::Holding || hold != self->holds || std::exchange(self->watched, true)) return;
      }
      watch_held(self->mailbox, self->weak_from_this());
    }

    bool look_again() override {
      std::uint64_t hold = 0;
      {
        std::lock_guard lock(mutex);
        if (state != State::Holding) return watched = false;
        hold = holds;
      }
      const Look seen = look(hold);
      if (seen == Look::Keep) return true;
      if (seen == Look::GiveWay) give_way(this->shared_from_this(), hold);
      std::lock_guard lock(mutex);
      if (state == State::Holding) return true;  // held again since: the watch goes on for that hold
      return watched = false;
    }

    void give_way_unwatched() override {
      std::uint64_t hold = 0;
      {
        std::lock_guard lock(mutex);
        watched = false;
        if (state != State::Holding) return;
        hold = holds;
      }
      give_way(this->shared_from_this(), hold);
    }

    enum class Look { Over, Keep, GiveWay };
    // With no lock held. The loop is looked at with the GIL, while hold `hold` lasts: the call holds its loop
    // until the hold ends (AwaitCall::drop_references lets the value go first).
    Look look(std::uint64_t hold) {
      Look seen = Look::Over;
      const bool alive = with_gil(generation, [&] {
        PyRef held_loop;  // its own reference: the Python code looking at it may let others run
        {
          std::lock_guard lock(mutex);
          if (state != State::Holding || hold != holds) return;
          held_loop = PyRef::borrow(loop);
        }
        seen = loop_state(held_loop.get(), *mailbox) == LoopState::Runs ? Look::Keep : Look::GiveWay;
      });
      return alive ? seen : Look::GiveWay;  // no loop runs again in an interpreter going away
    }

    static void give_way(const std::shared_ptr<Held>& self, std::uint64_t hold) {
      std::optional<asio::awaitable<T>> again;
      {
        std::lock_guard lock(self->mutex);
        if (self->state != State::Holding || hold != self->holds) return;
        again.emplace(std::move(*self->value).give_way());
        self->value.reset();
        self->state = State::ReadingAgain;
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
      std::uint64_t hold = 0;
      std::unique_ptr<AwaitCall> parked;
      {
        // One hold of the lock, so the loop never finds the call neither reading again nor holding a value.
        std::lock_guard lock(self->mutex);
        parked = std::move(self->parked);
        if (self->state == State::ReadingAgain) self->state = State::Ended;
        if (failed && !cancelled)
          self->fault = fault_outcome(failed);
        else if (!failed && !cancelled && self->state != State::Dropped)
          hold = hold_locked(self, std::move(value));
      }
      // A cancelled call is let go where its future is looked at; its value, if any, goes back as it is destroyed.
      if (hold) decide(self, hold);
      if (parked) AwaitCall::finish(std::move(parked), nullptr);
    }

    void drop() {
      std::optional<T> released;  // goes back outside the lock
      std::lock_guard lock(mutex);
      state = State::Dropped;
      released = std::exchange(value, std::nullopt);
    }
  };

  PyObject* (*convert_)(T&&);
  std::shared_ptr<Held> held_;
  std::optional<T> taken_;  // by the loop, on its thread
};

template <class T>
std::unique_ptr<Outcome> value_outcome(PyObject* (*convert)(T&&), T value, const AwaitCall& call) {
  if constexpr (WaitsForItsLoop<T>)
    return std::make_unique<HeldForLoopOutcome<T>>(convert, call, std::move(value));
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

// For a blocking stream read made on a thread whose event loop is running (from inside one of its tasks or
// callbacks), for as long as the read lasts: the loop cannot run before it returns, so the futures of that loop
// whose results wait for it are completed here first, as its next flush would, and meanwhile a value held for the
// loop gives way to a read waiting behind it (LoopState::Blocked). With the GIL held, made and destroyed alike;
// asyncio is not imported for it.
class BlockingReadOnThisThread {
 public:
  BlockingReadOnThisThread();
  ~BlockingReadOnThisThread();
  BlockingReadOnThisThread(const BlockingReadOnThisThread&) = delete;
  BlockingReadOnThisThread& operator=(const BlockingReadOnThisThread&) = delete;
  // True when it completed any future.
  bool completed_any() const noexcept { return completed_any_; }

 private:
  std::shared_ptr<bridge::Mailbox> mailbox_;
  bool completed_any_ = false;
};

}  // namespace norvane::python
