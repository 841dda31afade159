#include "async_bridge.hpp"

#include <asio/post.hpp>

#include "fault.hpp"
#include "gil.hpp"
#include "process_wide.hpp"

namespace norvane::python {
namespace {

ProcessWide awaitable_fault_type_value;
ProcessWide get_running_loop_value;
ProcessWide completor_value;
ProcessWide context_keyword_value;
ProcessWide call_soon_threadsafe_value;

// asyncio.get_running_loop, looked up once.
PyObject* get_running_loop_function() {
  return get_running_loop_value.get([]() -> PyObject* {
    PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
    return asyncio ? PyObject_GetAttrString(asyncio.get(), "get_running_loop") : nullptr;
  });
}

// ("context",): the keyword names of call_soon_threadsafe(..., context=None).
PyObject* context_keyword() {
  return context_keyword_value.get([] { return Py_BuildValue("(s)", "context"); });
}

PyObject* call_soon_threadsafe_name() {
  return call_soon_threadsafe_value.get([] { return PyUnicode_InternFromString("call_soon_threadsafe"); });
}

PyRef call_method(PyObject* object, const char* name) {
  return PyRef::steal(PyObject_CallMethod(object, name, nullptr));
}

// future.cancelled() as a truth value; an error is an error (-1), left set.
int is_cancelled(PyObject* future) {
  PyRef answer = call_method(future, "cancelled");
  return answer ? PyObject_IsTrue(answer.get()) : -1;
}

// On the loop's thread: completor(future, method, value) sets the result, or the exception, unless the future
// was cancelled after the completion was scheduled.
PyObject* complete_future(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (nargs != 3) {
      PyErr_SetString(PyExc_TypeError, "the completor takes the future, its method and the value");
      return nullptr;
    }
    int cancelled = is_cancelled(args[0]);
    if (cancelled < 0) return nullptr;
    if (!cancelled) {
      PyRef done = PyRef::steal(PyObject_CallOneArg(args[1], args[2]));
      if (!done) return nullptr;
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef completor_def = {"complete_future", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(complete_future)),
                             METH_FASTCALL, nullptr};

PyObject* completor() {
  return completor_value.get([] { return PyCFunction_NewEx(&completor_def, nullptr, nullptr); });
}

// The future's done-callback: if the future was cancelled, cancels the operation on its strand. The capsule
// it is bound to holds only the cancellation link.
constexpr const char* link_capsule_name = "norvane.cancel_link";

void free_link_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<bridge::CancelLink>*>(PyCapsule_GetPointer(capsule, link_capsule_name));
}

PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    int cancelled = is_cancelled(future);
    if (cancelled < 0) return nullptr;
    if (cancelled) {
      auto* link = static_cast<std::shared_ptr<bridge::CancelLink>*>(PyCapsule_GetPointer(capsule, link_capsule_name));
      if (!link) return nullptr;
      asio::post((*link)->strand, [link = *link] {
        if (!link->finished) link->signal.emit(asio::cancellation_type::terminal);
      });
    }
    Py_RETURN_NONE;
  });
}

PyMethodDef done_callback_def = {"cancel_on_future_cancelled", on_future_done, METH_O, nullptr};

PyRef make_done_callback(const std::shared_ptr<bridge::CancelLink>& link) {
  auto* held = new std::shared_ptr<bridge::CancelLink>(link);
  PyRef capsule = PyRef::steal(PyCapsule_New(held, link_capsule_name, free_link_capsule));
  if (!capsule) {
    delete held;
    return {};
  }
  return PyRef::steal(PyCFunction_NewEx(&done_callback_def, capsule.get(), nullptr));
}

// Runs the Python steps of a completion inside the caller's context, so Python code reached there (a future
// of the loop's own making, say) sees the context variables of the call it belongs to.
class EnteredContext {
 public:
  explicit EnteredContext(PyObject* context) noexcept : context_(context) {
    if (PyContext_Enter(context_) < 0) {
      PyErr_WriteUnraisable(context_);
      context_ = nullptr;
    }
  }
  ~EnteredContext() {
    if (context_ && PyContext_Exit(context_) < 0) PyErr_WriteUnraisable(context_);
  }
  EnteredContext(const EnteredContext&) = delete;
  EnteredContext& operator=(const EnteredContext&) = delete;

 private:
  PyObject* context_;
};

PyObject* awaitable_fault_type() {
  return awaitable_fault_type_value.get([] {
    return PyErr_NewExceptionWithDoc("_norvane.AwaitableFault",
                                     "A bug inside the native work of an awaitable norvane call, delivered through "
                                     "its future.",
                                     PyExc_Exception, nullptr);
  });
}

}  // namespace

namespace bridge {

std::unique_ptr<AwaitCall> AwaitCall::start() {
  PyObject* get_running_loop = get_running_loop_function();
  if (!get_running_loop) return nullptr;
  // What completing the future needs is made here, on the caller's thread, rather than on a runtime thread.
  if (!completor() || !context_keyword() || !call_soon_threadsafe_name()) return nullptr;
  std::unique_ptr<AwaitCall> call(new AwaitCall());
  call->loop_ = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!call->loop_) return nullptr;
  call->context_ = PyRef::steal(PyContext_CopyCurrent());
  if (!call->context_) return nullptr;
  call->future_ = call_method(call->loop_.get(), "create_future");
  if (!call->future_) return nullptr;
  PyRef callback = make_done_callback(call->link_);
  if (!callback) return nullptr;
  PyRef added = PyRef::steal(PyObject_CallMethod(call->future_.get(), "add_done_callback", "O", callback.get()));
  if (!added) return nullptr;
  return call;
}

AwaitCall::~AwaitCall() {
  if (!loop_ && !context_ && !future_) return;
  if (PyGILState_Check()) {
    drop_references();
  } else if (interpreter_alive()) {
    GilAcquire locked;
    drop_references();
  } else {
    // Touching the objects now could stop this thread inside the interpreter; they go with the process.
    loop_.release();
    context_.release();
    future_.release();
  }
}

void AwaitCall::drop_references() noexcept {
  loop_ = PyRef();
  context_ = PyRef();
  future_ = PyRef();
}

void AwaitCall::deliver(Produce produce) noexcept {
  try {
    if (!interpreter_alive()) return;  // the destructor leaks the references
    GilAcquire locked;
    PyRef method;
    PyRef value;
    {
      EnteredContext entered(context_.get());
      int cancelled = is_cancelled(future_.get());
      if (cancelled < 0) {
        // Printed, and the future treated as still wanting its result.
        PyErr_WriteUnraisable(future_.get());
        cancelled = 0;
      }
      if (cancelled) {
        drop_references();
        return;
      }
      value = PyRef::steal(guarded<PyObject*>(nullptr, [&] { return produce(); }));
      if (value) {
        method = PyRef::steal(PyObject_GetAttrString(future_.get(), "set_result"));
      } else {
        // A failure of the operation, or of the conversion, becomes the future's exception.
        SavedError error = SavedError::fetch();
        // set_exception also takes a class; a converter that failed without saying why gets SystemError.
        value = PyRef::borrow(error.exception() ? error.exception() : PyExc_SystemError);
        method = PyRef::steal(PyObject_GetAttrString(future_.get(), "set_exception"));
      }
    }
    if (method) {
      // loop.call_soon_threadsafe(completor, future, method, value, context=None): the completor then runs in
      // a fresh copy of this thread's context, not in the caller's.
      PyObject* name = call_soon_threadsafe_name();
      PyObject* keywords = context_keyword();
      PyObject* args[] = {loop_.get(), completor(), future_.get(), method.get(), value.get(), Py_None};
      PyRef scheduled;
      if (name && keywords && args[1])
        scheduled = PyRef::steal(PyObject_VectorcallMethod(name, args, 5 | PY_VECTORCALL_ARGUMENTS_OFFSET, keywords));
      if (!scheduled) method = PyRef();
    }
    // A loop already closed, say: reported, and the future stays pending for good.
    if (!method) PyErr_WriteUnraisable(future_.get());
    value = PyRef();
    method = PyRef();
    drop_references();
  } catch (...) {
    abort_at_boundary();
  }
}

void AwaitCall::deliver_fault(const std::exception_ptr& fault) noexcept {
  std::string message = "native fault in an awaitable call: ";
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    message += e.what();
  } catch (...) {
    message += "unknown fault";
  }
  auto produce = [&]() -> PyObject* {
    PyObject* type = awaitable_fault_type();
    if (type) PyErr_SetString(type, message.c_str());
    return nullptr;
  };
  deliver(Produce(produce));
}

}  // namespace bridge
}  // namespace norvane::python
