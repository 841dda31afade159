#pragma once
// Awaitable calls: an asyncio future on the caller's running loop, completed from the loop's own thread when a
// core operation on the shared runtime ends. The call never waits for I/O. Cancelling the future cancels the
// operation (and with it the upstream exchange); a future that is dropped instead still gets completed, since
// the task holds it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <exception>
#include <memory>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "py_ref.hpp"
#include "runtime/runtime.hpp"

namespace norvane::python {

namespace bridge {

// The link between the future's done-callback (on the loop's thread) and the operation (on the runtime): the
// callback posts a cancellation to the strand the operation runs on. Holds nothing of Python, so either side
// may drop it anywhere.
struct CancelLink {
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(runtime::io_context())};
  asio::cancellation_signal signal;
  bool finished = false;  // the operation has completed; touched on the strand only
};

// Produces the value to deliver, with the GIL held: a new reference, or nullptr with a Python error set.
class Produce {
 public:
  template <class F>
  explicit Produce(F& f) noexcept : object_(&f), call_([](void* o) { return (*static_cast<F*>(o))(); }) {}
  PyObject* operator()() const { return call_(object_); }

 private:
  void* object_;
  PyObject* (*call_)(void*);
};

// The Python side of one awaitable call: the running loop, a copy of the caller's context and the future.
// Its references are dropped with the GIL held, or leaked once the interpreter has begun finalising.
class AwaitCall {
 public:
  // On the calling thread with the GIL held: finds the running loop, copies the context, creates the future
  // and registers its done-callback. nullptr with the Python error set (asyncio's own error without a
  // running loop).
  static std::unique_ptr<AwaitCall> start();
  ~AwaitCall();
  AwaitCall(const AwaitCall&) = delete;
  AwaitCall& operator=(const AwaitCall&) = delete;

  PyObject* future() const noexcept { return future_.get(); }
  const std::shared_ptr<CancelLink>& link() const noexcept { return link_; }

  // On the strand once the operation has ended, without the GIL: unless the future was cancelled, schedules
  // its completion with what `produce` makes (a value, or the error it raises) on the loop's thread.
  void deliver(Produce produce) noexcept;
  // The same for an operation that ended by a C++ exception (a bug): the future fails with the bridge's fault
  // type, which unlike the binding's own derives from Exception, so the awaiting task handles it as it would
  // any failed await.
  void deliver_fault(const std::exception_ptr& fault) noexcept;

 private:
  AwaitCall() = default;
  void drop_references() noexcept;

  PyRef loop_;
  PyRef context_;
  PyRef future_;
  std::shared_ptr<CancelLink> link_ = std::make_shared<CancelLink>();
};

}  // namespace bridge

// Starts `op` on the runtime and returns the future that will receive `convert`'s result (or the error it
// raises). Call with the GIL held. Without a running loop the error is raised here and `op` is discarded
// unstarted, releasing what it owns; nothing is sent.
template <class T>
PyObject* spawn_awaitable(asio::awaitable<T> op, PyObject* (*convert)(T&&)) {
  std::unique_ptr<bridge::AwaitCall> call = bridge::AwaitCall::start();
  if (!call) return nullptr;
  // Borrowed: the task cannot drop its reference before this thread lets go of the GIL.
  PyObject* future = call->future();
  std::shared_ptr<bridge::CancelLink> link = call->link();
  asio::co_spawn(link->strand, std::move(op),
                 asio::bind_cancellation_slot(
                     link->signal.slot(),
                     [call = std::move(call), convert](std::exception_ptr fault, T result) mutable noexcept {
                       // Completion runs on the strand, as does every cancellation sent to it.
                       call->link()->finished = true;
                       if (fault) {
                         call->deliver_fault(fault);
                       } else {
                         auto produce = [&] { return convert(std::move(result)); };
                         call->deliver(bridge::Produce(produce));
                       }
                     }));
  Py_INCREF(future);
  return future;
}

}  // namespace norvane::python
