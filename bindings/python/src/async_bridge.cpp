#include "async_bridge.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "base/limits.hpp"
#include "fault.hpp"
#include "gil.hpp"
#include "binding_state.hpp"

namespace norvane::python {
namespace {

// What every step below uses: made by the first awaitable call (AwaitCall::start, running_loop), so the
// steps after it, on the loop's thread or a worker's, find them made.
const AsyncioObjects& aio() noexcept { return asyncio_objects_made(); }

PyRef call_method(PyObject* object, PyObject* name) { return PyRef::steal(PyObject_CallMethodNoArgs(object, name)); }

// future.cancelled() as a truth value; an error is an error (-1), left set.
int is_cancelled(PyObject* future) {
  PyRef answer = call_method(future, aio().cancelled);
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// The one way a future is completed: future.set_result(value), or, when `value` is empty, the failure `error`
// as future.set_exception(...) (set_exception also takes a class: a failure that says nothing gets SystemError).
// A new reference to what the call returned, or nullptr with the error set.
PyRef complete_future(PyObject* future, PyRef value, const SavedError& error) {
  const bool failed = !value;
  if (failed) value = PyRef::borrow(error.exception() ? error.exception() : PyExc_SystemError);
  return PyRef::steal(PyObject_CallMethodOneArg(future, failed ? aio().set_exception : aio().set_result, value.get()));
}

// A call's cancellation link, held for Python in a capsule (by the future's done-callback, or by the future).
constexpr const char* link_capsule_name = "norvane.cancel_link";

void free_link_capsule(PyObject* capsule) {
  guarded_quietly(capsule, [capsule] {
    auto* link = static_cast<std::shared_ptr<bridge::CancelLink>*>(PyCapsule_GetPointer(capsule, link_capsule_name));
    if (link && *link && (*link)->made.inherited()) leak(std::move(*link));
    delete link;
  });
}

PyRef link_capsule(const std::shared_ptr<bridge::CancelLink>& link) {
  auto* held = new std::shared_ptr<bridge::CancelLink>(link);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, link_capsule_name, free_link_capsule));
  if (!capsule) delete held;
  return capsule;
}

// Marks the call cancelled, so its requests open no connection and send nothing from now on, and cancels the
// operation on its strand. nullptr with the error set when `capsule` holds no link.
PyObject* abandon_call(PyObject* capsule) {
  auto* link = static_cast<std::shared_ptr<bridge::CancelLink>*>(PyCapsule_GetPointer(capsule, link_capsule_name));
  if (!link) return nullptr;
  (*link)->cancelled->store(true, std::memory_order_release);
  // A call the parent of a fork made runs only there; this process has nothing of it to cancel.
  if ((*link)->made.inherited()) Py_RETURN_NONE;
  asio::post((*link)->strand, [link = *link] {
    if (!link->finished) link->signal.emit(asio::cancellation_type::terminal);
  });
  Py_RETURN_NONE;
}

// The done-callback on a future of the loop's own making: abandons the call if the future was cancelled. It runs
// on the loop's step after the cancel().
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    int cancelled = is_cancelled(future);
    if (cancelled < 0) return nullptr;
    if (cancelled) return abandon_call(capsule);
    Py_RETURN_NONE;
  });
}

PyMethodDef done_callback_def = {"cancel_on_future_cancelled", on_future_done, METH_O, nullptr};

PyRef make_done_callback(const std::shared_ptr<bridge::CancelLink>& link) {
  PyRef capsule = link_capsule(link);
  if (!capsule) return {};
  return PyRef::steal(PyCFunction_NewEx(&done_callback_def, capsule.get(), nullptr));
}

// -- the futures of loops that make plain asyncio futures

// AbandoningFuture.cancel(msg=None): asyncio's own cancel, then, if that cancelled the future, the call is
// abandoned before it returns.
PyObject* cancel_and_abandon(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* cancel = aio().plain_cancel;
    PyObject* name = aio().link_attribute;
    const Py_ssize_t given = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> with_self(static_cast<std::size_t>(given) + 1);
    with_self[0] = self;
    std::copy(args, args + given, with_self.begin() + 1);
    PyRef cancelled = PyRef::steal(PyObject_Vectorcall(cancel, with_self.data(), nargs + 1, kwnames));
    if (!cancelled) return nullptr;
    int now = PyObject_IsTrue(cancelled.get());
    if (now < 0) return nullptr;
    if (now) {
      PyRef capsule = PyRef::steal(PyObject_GetAttr(self, name));
      if (!capsule) return nullptr;
      PyRef abandoned = PyRef::steal(abandon_call(capsule.get()));
      if (!abandoned) return nullptr;
    }
    return cancelled.release();
  });
}

PyMethodDef cancel_def = {"cancel", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&cancel_and_abandon)),
                          METH_FASTCALL | METH_KEYWORDS,
                          "cancel($self, /, msg=None)\n--\n\n"
                          "Cancels the future as asyncio does and, if it was pending, abandons its call at once."};

// A new future for an awaitable call on `loop`: an AbandoningFuture holding the call's link where the loop would
// make a plain asyncio future, else the loop's own with a done-callback that abandons the call. nullptr with the
// error set.
PyRef future_for_call(PyObject* loop, const std::shared_ptr<bridge::CancelLink>& link) {
  const AsyncioObjects& a = aio();
  PyRef creates = PyRef::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), a.create_future));
  if (!creates) return {};
  if (creates.get() == a.base_create_future) {
    PyObject* args[] = {loop};
    PyRef future = PyRef::steal(PyObject_Vectorcall(a.abandoning_future_type, args, 0, a.loop_keyword));  // (loop=loop)
    PyRef capsule = future ? link_capsule(link) : PyRef();
    if (!capsule || PyObject_SetAttr(future.get(), a.link_attribute, capsule.get()) < 0) return {};
    return future;
  }
  PyRef future = call_method(loop, a.create_future);
  PyRef callback = future ? make_done_callback(link) : PyRef();
  if (!callback) return {};
  PyRef added = PyRef::steal(PyObject_CallMethodOneArg(future.get(), a.add_done_callback, callback.get()));
  if (!added) return {};
  return future;
}

class FaultOutcome final : public bridge::Outcome {
 public:
  explicit FaultOutcome(std::string message) : message_(std::move(message)) {}
  PyObject* produce() override {
    PyObject* type = aio().awaitable_fault_type;
    if (type) PyErr_SetString(type, message_.c_str());
    return nullptr;
  }

 private:
  std::string message_;
};

}  // namespace

namespace bridge {

// The completions waiting for one event loop, and whether a flush is scheduled on it; and the calls made on the
// loop's current step, waiting to be started by its next one.
struct Mailbox {
  std::mutex mutex;
  std::vector<std::unique_ptr<AwaitCall>> ready;
  bool flush_scheduled = false;
  std::vector<std::unique_ptr<AwaitCall>> to_start;  // on the loop's thread only
  bool start_scheduled = false;
  // Blocking stream reads under way on the loop's thread (BlockingReadOnThisThread); touched with the GIL held.
  int blocking_reads = 0;
  // The held values that a read waits behind while this loop ran when last looked at, and whether the watch that
  // looks at them again is armed (held_loop_watch).
  std::vector<std::weak_ptr<Watched>> watched;
  bool watching = false;

  // The mailbox of `loop`, made on first use unless `make` is false (nullptr then). Call with the GIL held.
  static std::shared_ptr<Mailbox> of(PyObject* loop, bool make = true);

  std::vector<std::unique_ptr<AwaitCall>> take() {
    std::lock_guard lock(mutex);
    flush_scheduled = false;
    return std::exchange(ready, {});
  }
  std::vector<std::unique_ptr<AwaitCall>> take_to_start() {
    std::lock_guard lock(mutex);
    start_scheduled = false;
    return std::exchange(to_start, {});
  }
};

namespace {

// Mailboxes by loop. An entry lives while calls of that loop are in flight; each call holds its loop, so an
// address is not reused while its entry is alive. A forked child never uses an entry of its parent's: its
// mutex may have been held by a worker that the child does not have, and the flush it waits for never comes.
// (The map's own mutex is taken only with the GIL held, so no other thread can hold it at a fork.)
struct MailboxEntry {
  PyObject* loop;
  ForkStamp made;
  std::weak_ptr<Mailbox> mailbox;
};
std::mutex mailboxes_mutex;
auto& mailboxes() {
  static auto* map = new std::vector<MailboxEntry>();
  return *map;
}

// A scheduled flush or start, held by the loop's handle until it runs or the handle is dropped unrun (a loop
// closed with it still queued), in which case the calls it would have completed or started are let go.
struct Ticket {
  std::shared_ptr<Mailbox> mailbox;
  std::vector<std::unique_ptr<AwaitCall>> (Mailbox::*take)();
  bool ran = false;
};
constexpr const char* ticket_capsule_name = "norvane.mailbox_ticket";

void drop_all(std::vector<std::unique_ptr<AwaitCall>> calls) {
  for (auto& call : calls) call->drop_references();
}

void free_ticket_capsule(PyObject* capsule) {
  guarded_quietly(capsule, [capsule] {
    auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(capsule, ticket_capsule_name));
    if (!ticket) return;
    if (!ticket->ran) drop_all(((*ticket->mailbox).*(ticket->take))());
    delete ticket;
  });
}

// A new reference to a capsule holding a ticket for `take` of `mailbox`, or nullptr with the error set.
PyRef ticket_capsule(const std::shared_ptr<Mailbox>& mailbox, std::vector<std::unique_ptr<AwaitCall>> (Mailbox::*take)()) {
  auto* ticket = new Ticket{mailbox, take};
  PyRef capsule = PyRef::steal(PyCapsule_New(ticket, ticket_capsule_name, free_ticket_capsule));
  if (!capsule) delete ticket;
  return capsule;
}

// The calls of a ticket whose handle is running now (marked ran), or nullptr with the error set.
Ticket* running_ticket(PyObject* capsule) {
  auto* ticket = static_cast<Ticket*>(PyCapsule_GetPointer(capsule, ticket_capsule_name));
  if (ticket) ticket->ran = true;
  return ticket;
}

// On the loop's thread: completes every call queued in the mailbox.
PyObject* flush(PyObject*, PyObject* capsule) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Ticket* ticket = running_ticket(capsule);
    if (!ticket) return nullptr;
    for (auto& call : ticket->mailbox->take()) AwaitCall::complete_on_loop(std::move(call));
    Py_RETURN_NONE;
  });
}

// On the loop's thread, the step after the calls were made: starts those whose futures are still wanted.
PyObject* start_calls(PyObject*, PyObject* capsule) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Ticket* ticket = running_ticket(capsule);
    if (!ticket) return nullptr;
    for (auto& call : ticket->mailbox->take_to_start()) {
      int cancelled = is_cancelled(call->future());
      if (cancelled < 0) {
        PyErr_WriteUnraisable(call->future());  // printed, and the call treated as wanted
        cancelled = 0;
      }
      if (cancelled)
        call->drop_references();  // never started: nothing was sent
      else
        AwaitCall::run(std::move(call));
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef flush_def = {"complete_futures", flush, METH_O, nullptr};
PyMethodDef start_def = {"start_calls", start_calls, METH_O, nullptr};


// With the GIL held, on a worker: loop.call_soon_threadsafe(flush, ticket, context=None). The flush then runs
// in a fresh copy of this thread's context, not in any caller's. Calls whose futures were cancelled meanwhile
// are let go here instead, and a mailbox left with none does not wake its loop at all: a loop being closed after
// its tasks were cancelled is never written to.
void schedule_flush(const std::shared_ptr<Mailbox>& mailbox) {
  PyRef loop;
  PyRef reported;  // the future named if scheduling fails
  std::vector<std::unique_ptr<AwaitCall>> unwanted;
  {
    std::lock_guard lock(mailbox->mutex);
    auto& ready = mailbox->ready;
    auto wanted = std::stable_partition(ready.begin(), ready.end(), [](const std::unique_ptr<AwaitCall>& call) {
      return !call->link()->cancelled->load(std::memory_order_acquire);
    });
    std::move(wanted, ready.end(), std::back_inserter(unwanted));
    ready.erase(wanted, ready.end());
    if (ready.empty()) {
      mailbox->flush_scheduled = false;
    } else {
      loop = PyRef::borrow(ready.front()->loop());
      reported = PyRef::borrow(ready.front()->future());
    }
  }
  drop_all(std::move(unwanted));  // outside the lock: dropping a reference may run Python code
  if (!loop) return;
  PyRef capsule = ticket_capsule(mailbox, &Mailbox::take);
  PyObject* name = aio().call_soon_threadsafe;
  PyObject* keywords = aio().context_keyword;
  PyObject* function = aio().flush;
  PyRef scheduled;
  if (capsule && name && keywords && function) {
    PyObject* args[] = {loop.get(), function, capsule.get(), Py_None};
    scheduled = PyRef::steal(PyObject_VectorcallMethod(name, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
  }
  if (!scheduled) {
    // A loop already closed, say: reported, and the futures stay pending for good.
    PyErr_WriteUnraisable(reported.get());
    if (capsule) running_ticket(capsule.get());
    drop_all(mailbox->take());
  }
}

}  // namespace

std::shared_ptr<Mailbox> Mailbox::of(PyObject* loop, bool make) {
  std::lock_guard lock(mailboxes_mutex);
  auto& map = mailboxes();
  std::shared_ptr<Mailbox> found;
  for (auto it = map.begin(); it != map.end();) {
    if (it->made.inherited()) {
      // The parent's calls hold these mailboxes for good in this process: let their entries go.
      it = map.erase(it);
      continue;
    }
    if (it->mailbox.expired()) {
      it = map.erase(it);
      continue;
    }
    if (it->loop == loop) found = it->mailbox.lock();
    ++it;
  }
  if (!found && make) {
    found = std::make_shared<Mailbox>();
    map.push_back({loop, ForkStamp(), found});
  }
  return found;
}

LoopState loop_state(PyObject* loop, const Mailbox& mailbox) noexcept {
  if (mailbox.blocking_reads > 0) return LoopState::Blocked;
  // Asked by name, as asyncio answers for any loop; a loop that cannot say is taken for one that does not run,
  // so no read waits for it (the value it would have taken goes to the next read; nothing is lost).
  PyRef closed = call_method(loop, aio().is_closed);
  const int is_closed = closed ? PyObject_IsTrue(closed.get()) : -1;
  PyRef running = is_closed == 0 ? call_method(loop, aio().is_running) : PyRef();
  const int is_running = running ? PyObject_IsTrue(running.get()) : -1;
  if (is_closed < 0 || (is_closed == 0 && is_running < 0)) {
    PyErr_WriteUnraisable(loop);
    return LoopState::Stopped;
  }
  if (is_closed) return LoopState::Closed;
  return is_running ? LoopState::Runs : LoopState::Stopped;
}

bool with_gil(std::uint64_t generation, const std::function<void()>& look) noexcept {
  if (PyGILState_Check()) {
    look();
    return true;
  }
  if (!enter_gate(generation)) return false;
  PyGILState_STATE state = PyGILState_Ensure();
  look();
  PyGILState_Release(state);
  leave_gate();
  return true;
}

namespace {

// The watch of one loop: while any held value that a read waits behind is on it, every limits::kHeldLoopRecheck
// it has each look at the loop again (a value whose loop no longer runs gives way). It stops once none is left.
// `watching` is set, under the mailbox's lock, by whoever then arms the timer. Should arming fail, or a round of
// looks (no memory, no worker), it is cleared again and every value on the watch gives way, so that no read waits
// behind a loop that nobody looks at.
void give_way_unwatched(std::vector<std::weak_ptr<Watched>>& unwatched) {
  for (auto& weak : unwatched) {
    try {
      if (auto held = weak.lock()) held->give_way_unwatched();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // Not even that could be had: the value waits for its loop, as it would without a watch.
    }
  }
}

void held_loop_watch_lost(Mailbox& mailbox, std::vector<std::weak_ptr<Watched>> taken) {
  std::vector<std::weak_ptr<Watched>> left;
  {
    std::lock_guard lock(mailbox.mutex);
    mailbox.watching = false;
    left = std::exchange(mailbox.watched, {});
  }
  give_way_unwatched(taken);
  give_way_unwatched(left);
}

void held_loop_watch(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<asio::steady_timer> timer);

void arm_or_give_way(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<asio::steady_timer> timer) {
  try {
    if (!timer) timer = std::make_shared<asio::steady_timer>(runtime::io_context());
    held_loop_watch(mailbox, std::move(timer));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    held_loop_watch_lost(*mailbox, {});
  }
}

void held_loop_watch(std::shared_ptr<Mailbox> mailbox, std::shared_ptr<asio::steady_timer> timer) {
  timer->expires_after(limits::kHeldLoopRecheck);
  asio::steady_timer& waiting = *timer;
  waiting.async_wait([timer = std::move(timer), mailbox = std::move(mailbox)](std::error_code) mutable {
    std::vector<std::weak_ptr<Watched>> watched;
    {
      std::lock_guard lock(mailbox->mutex);
      watched = std::exchange(mailbox->watched, {});
    }
    try {
      std::size_t kept = 0;
      for (auto& weak : watched)
        if (auto held = weak.lock(); held && held->look_again()) std::swap(watched[kept++], weak);
      watched.resize(kept);
      std::lock_guard lock(mailbox->mutex);
      mailbox->watched.insert(mailbox->watched.end(), std::make_move_iterator(watched.begin()),
                              std::make_move_iterator(watched.end()));
      if (mailbox->watched.empty()) {
        mailbox->watching = false;
        return;
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      held_loop_watch_lost(*mailbox, std::move(watched));
      return;
    }
    arm_or_give_way(std::move(mailbox), std::move(timer));
  });
}

}  // namespace

void watch_held(const std::shared_ptr<Mailbox>& mailbox, const std::weak_ptr<Watched>& held) {
  try {
    std::lock_guard lock(mailbox->mutex);
    mailbox->watched.push_back(held);
    if (std::exchange(mailbox->watching, true)) return;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::vector<std::weak_ptr<Watched>> alone{held};  // no room on the watch: it gives way now
    give_way_unwatched(alone);
    return;
  }
  arm_or_give_way(mailbox, nullptr);
}

std::unique_ptr<Outcome> fault_outcome(const std::exception_ptr& fault) {
  std::string message = "native fault in an awaitable call: ";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    message += e.what();
  } catch (...) {
    message += "unknown fault";
  }
  return std::make_unique<FaultOutcome>(std::move(message));
}

std::unique_ptr<AwaitCall> AwaitCall::start() {
  // What completing the future needs is made here, on the caller's thread, rather than on a runtime thread.
  const AsyncioObjects* made = asyncio_objects();
  if (!made) return nullptr;
  PyObject* get_running_loop = made->get_running_loop;
  std::unique_ptr<AwaitCall> call(new AwaitCall());
  call->generation_ = interpreter_generation();
  auto fail = [&]() -> std::unique_ptr<AwaitCall> {
    call->drop_references();
    return nullptr;
  };
  call->loop_ = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!call->loop_) return fail();
  call->future_ = future_for_call(call->loop_.get(), call->link_);
  if (!call->future_) return fail();
  call->mailbox_ = Mailbox::of(call->loop_.get());
  return call;
}

bool AwaitCall::start_soon(std::unique_ptr<AwaitCall> call, Operation operation) {
  call->operation_ = std::move(operation);
  std::shared_ptr<Mailbox> mailbox = call->mailbox_;
  PyRef loop = PyRef::borrow(call->loop());
  {
    std::lock_guard lock(mailbox->mutex);
    mailbox->to_start.push_back(std::move(call));
    if (std::exchange(mailbox->start_scheduled, true)) return true;  // the step's start takes this one too
  }
  // loop.call_soon(start_calls, ticket, context=<a fresh one>): nothing of the caller's context is carried.
  PyRef capsule = ticket_capsule(mailbox, &Mailbox::take_to_start);
  PyRef context = PyRef::steal(PyContext_New());
  PyRef scheduled;
  if (capsule && context) {
    PyObject* args[] = {loop.get(), aio().start_calls, capsule.get(), context.get()};
    scheduled = PyRef::steal(
        PyObject_VectorcallMethod(aio().call_soon, args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, aio().context_keyword));
  }
  if (!scheduled) {
    // The loop refused (closed, say): the calls never start, and the error is this call's.
    SavedError error = SavedError::fetch();
    if (capsule) running_ticket(capsule.get());
    drop_all(mailbox->take_to_start());
    std::move(error).restore();
    return false;
  }
  return true;
}

void AwaitCall::run(std::unique_ptr<AwaitCall> call) {
  // Out of the call first: the operation takes the call over.
  Operation operation = std::move(call->operation_);
  operation(std::move(call));
}

AwaitCall::~AwaitCall() {
  // Only reached with references still held when the interpreter went away first: they go with the process.
  loop_.release();
  future_.release();
}

void AwaitCall::drop_references() noexcept {
  // The outcome first: a value held for the loop looks at the loop only while the call holds it.
  outcome_.reset();
  future_ = PyRef();
  loop_ = PyRef();
}

void AwaitCall::finish(std::unique_ptr<AwaitCall> call, std::unique_ptr<Outcome> outcome) noexcept {
  try {
    if (outcome) call->outcome_ = std::move(outcome);
    std::shared_ptr<Mailbox> mailbox = call->mailbox_;
    const std::uint64_t generation = call->generation_;
    {
      std::lock_guard lock(mailbox->mutex);
      mailbox->ready.push_back(std::move(call));
      if (mailbox->flush_scheduled) return;  // the pending flush takes this one too
      mailbox->flush_scheduled = true;
    }
    if (!enter_gate(generation)) {
      // The interpreter is going away: what the queued calls hold of it is leaked.
      mailbox->take();
      return;
    }
    // The pass is held until the GIL is let go: Python code run meanwhile may release and retake it, which
    // must not happen once finalisation has begun.
    PyGILState_STATE state = PyGILState_Ensure();
    schedule_flush(mailbox);
    PyGILState_Release(state);
    leave_gate();
  } catch (...) {
    abort_at_boundary();
  }
}

void AwaitCall::complete_on_loop(std::unique_ptr<AwaitCall> call) noexcept {
  // Runs inside the flush, in its copy of the scheduling worker's context, as every step of the completion does.
  int cancelled = is_cancelled(call->future_.get());
  if (cancelled < 0) {
    // Printed, and the future treated as still wanting its result.
    PyErr_WriteUnraisable(call->future_.get());
    cancelled = 0;
  }
  if (cancelled) {
    call->drop_references();
    return;
  }
  Outcome& outcome = *call->outcome_;
  call = outcome.take_or_park(std::move(call));
  if (!call) return;  // its outcome finishes it again
  PyRef value = PyRef::steal(guarded<PyObject*>(nullptr, [&] { return outcome.produce(); }));
  // A failure of the operation, or of the conversion, becomes the future's exception.
  SavedError error;
  if (!value) error = SavedError::fetch();
  if (!complete_future(call->future_.get(), std::move(value), error)) PyErr_WriteUnraisable(call->future_.get());
  call->drop_references();
}

}  // namespace bridge

PyObject* make_abandoning_future_type() {
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  PyRef base = asyncio ? PyRef::steal(PyObject_GetAttrString(asyncio.get(), "Future")) : PyRef();
  if (!base) return nullptr;
  PyRef namespace_ = PyRef::steal(Py_BuildValue("{s:(s),s:s,s:s}", "__slots__", "_norvane_link", "__module__",
                                                "_norvane", "__doc__",
                                                "The future of an awaitable norvane call on a loop that makes plain "
                                                "asyncio futures."));
  if (!namespace_) return nullptr;
  PyRef type = PyRef::steal(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                                  "AbandoningFuture", base.get(), namespace_.get()));
  if (!type) return nullptr;
  PyRef cancel = PyRef::steal(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(type.get()), &cancel_def));
  if (!cancel || PyObject_SetAttrString(type.get(), "cancel", cancel.get()) < 0) return nullptr;
  return type.release();
}

PyObject* make_awaitable_fault_type() {
  return PyErr_NewExceptionWithDoc("_norvane.AwaitableFault",
                                   "A bug inside the native work of an awaitable norvane call, delivered through its "
                                   "future.",
                                   PyExc_Exception, nullptr);
}

PyObject* make_flush_function() { return PyCFunction_NewEx(&bridge::flush_def, nullptr, nullptr); }
PyObject* make_start_function() { return PyCFunction_NewEx(&bridge::start_def, nullptr, nullptr); }

PyRef running_loop() {
  const AsyncioObjects* made = asyncio_objects();
  if (!made) return {};
  return PyRef::steal(PyObject_CallNoArgs(made->get_running_loop));
}

BlockingReadOnThisThread::BlockingReadOnThisThread() {
  // No awaitable call was ever made: nothing can wait for a loop.
  const AsyncioObjects* made = asyncio_objects_if_made();
  if (!made) return;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(made->running_loop_or_none));
  if (!loop) {
    PyErr_WriteUnraisable(made->running_loop_or_none);  // printed; the read goes on as from any thread
    return;
  }
  if (loop.get() == Py_None) return;
  mailbox_ = bridge::Mailbox::of(loop.get(), false);
  if (!mailbox_) return;
  ++mailbox_->blocking_reads;
  std::vector<std::unique_ptr<bridge::AwaitCall>> calls = mailbox_->take();
  if (calls.empty()) return;
  // In a fresh, empty context, as the flush would run them, never in this caller's.
  PyRef context = PyRef::steal(PyContext_New());
  if (!context || PyContext_Enter(context.get()) < 0) {
    PyErr_WriteUnraisable(loop.get());  // the calls are let go; their futures stay pending
    bridge::drop_all(std::move(calls));
    return;
  }
  for (auto& call : calls) bridge::AwaitCall::complete_on_loop(std::move(call));
  if (PyContext_Exit(context.get()) < 0) PyErr_WriteUnraisable(loop.get());
  completed_any_ = true;
}

BlockingReadOnThisThread::~BlockingReadOnThisThread() {
  if (mailbox_) --mailbox_->blocking_reads;
}

PyObject* future_already_done(PyObject* loop, PyObject* value) {
  PyRef held = PyRef::steal(value);
  SavedError error;
  if (!held) error = SavedError::fetch();
  PyObject* plain_type = aio().plain_future_type;
  PyRef future = call_method(loop, aio().create_future);
  if (!future) return nullptr;
  // A new future has no done-callbacks yet, so asyncio's own (C) future runs no Python code when completed, and
  // the context it is completed in cannot be seen. Any other future may run Python code there: it is completed
  // in a fresh, empty context, the one a worker's completion runs in, so both ways of completing a future look
  // the same to the Python code they reach.
  if (Py_IS_TYPE(future.get(), reinterpret_cast<PyTypeObject*>(plain_type))) {
    if (!complete_future(future.get(), std::move(held), error)) return nullptr;
    return future.release();
  }
  PyRef context = PyRef::steal(PyContext_New());
  if (!context || PyContext_Enter(context.get()) < 0) return nullptr;
  PyRef done = complete_future(future.get(), std::move(held), error);
  if (PyContext_Exit(context.get()) < 0) return nullptr;
  if (!done) return nullptr;
  return future.release();
}

}  // namespace norvane::python
