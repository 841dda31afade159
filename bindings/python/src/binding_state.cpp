#include "binding_state.hpp"

#include <atomic>
#include <mutex>
#include <new>
#include <utility>

#include "async_bridge.hpp"
#include "chat_stream.hpp"
#include "client_type.hpp"
#include "fault.hpp"
#include "gil.hpp"
#include "native_error.hpp"
#include "py_ref.hpp"

namespace norvane::python {
namespace {

constinit std::atomic<const TypeObjects*> made_types{nullptr};
constinit std::atomic<const AsyncioObjects*> made_asyncio{nullptr};
// Keeps concurrent first awaitable calls apart; taken only with the GIL released.
std::mutex asyncio_mutex;

// Each new reference made by `make` into `slot`; false at the first failure, with the Python error set.
template <class Make>
bool fill(PyObject*& slot, Make&& make) {
  slot = std::forward<Make>(make)();
  return slot != nullptr;
}

PyObject* attribute_of(const char* module_name, const char* owner, const char* name) {
  PyRef module = PyRef::steal(PyImport_ImportModule(module_name));
  if (!module) return nullptr;
  if (!owner) return PyObject_GetAttrString(module.get(), name);
  PyRef holder = PyRef::steal(PyObject_GetAttrString(module.get(), owner));
  return holder ? PyObject_GetAttrString(holder.get(), name) : nullptr;
}

// _asyncio.Future, or None where asyncio has no C implementation.
PyObject* plain_future_type() {
  PyRef module = PyRef::steal(PyImport_ImportModule("_asyncio"));
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_ImportError)) return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return PyObject_GetAttrString(module.get(), "Future");
}

const AsyncioObjects* make_asyncio_objects() {
  // On failure the references made so far are leaked: a failure here is the interpreter running out of memory.
  auto* made = new AsyncioObjects{};
  AsyncioObjects& o = *made;
  const bool complete =
      fill(o.get_running_loop, [] { return attribute_of("asyncio", nullptr, "get_running_loop"); }) &&
      fill(o.plain_future_type, plain_future_type) &&
      fill(o.base_create_future, [] { return attribute_of("asyncio", "BaseEventLoop", "create_future"); }) &&
      fill(o.plain_cancel, [] { return attribute_of("asyncio", "Future", "cancel"); }) &&
      fill(o.abandoning_future_type, make_abandoning_future_type) &&
      fill(o.awaitable_fault_type, make_awaitable_fault_type) && fill(o.flush, make_flush_function) &&
      fill(o.start_calls, make_start_function) &&
      fill(o.call_soon, [] { return PyUnicode_InternFromString("call_soon"); }) &&
      fill(o.call_soon_threadsafe, [] { return PyUnicode_InternFromString("call_soon_threadsafe"); }) &&
      fill(o.create_future, [] { return PyUnicode_InternFromString("create_future"); }) &&
      fill(o.cancelled, [] { return PyUnicode_InternFromString("cancelled"); }) &&
      fill(o.set_result, [] { return PyUnicode_InternFromString("set_result"); }) &&
      fill(o.set_exception, [] { return PyUnicode_InternFromString("set_exception"); }) &&
      fill(o.add_done_callback, [] { return PyUnicode_InternFromString("add_done_callback"); }) &&
      fill(o.link_attribute, [] { return PyUnicode_InternFromString("_norvane_link"); }) &&
      fill(o.context_keyword, [] { return Py_BuildValue("(s)", "context"); }) &&
      fill(o.loop_keyword, [] { return Py_BuildValue("(s)", "loop"); });
  if (complete) return made;
  delete made;
  return nullptr;
}

}  // namespace

bool make_type_objects() {
  if (made_types.load(std::memory_order_acquire)) return true;
  auto* made = new TypeObjects{};
  // The fault type first: a fault met while making the others is raised as one.
  const bool complete = fill(made->native_fault, make_fault_type) &&
                        fill(made->native_error, [made] { return make_native_error_type(made->native_fault); }) &&
                        fill(made->client, make_client_type) && fill(made->chat_stream, make_chat_stream_type);
  if (!complete) {
    delete made;
    return false;
  }
  // The module is executed under the import lock, with the GIL held: no other thread makes them meanwhile.
  made_types.store(made, std::memory_order_release);
  return true;
}

const TypeObjects* types_if_made() noexcept { return made_types.load(std::memory_order_acquire); }

const TypeObjects& types() noexcept {
  const TypeObjects* made = types_if_made();
  if (!made) abort_at_boundary();  // an entry before the module was executed: cannot happen
  return *made;
}

const AsyncioObjects* asyncio_objects() {
  if (const AsyncioObjects* made = made_asyncio.load(std::memory_order_acquire)) [[likely]] return made;
  SavedError failure;  // destroyed after the GIL is retaken
  // The GIL is let go before the mutex is taken: the thread holding the mutex may need the GIL to finish.
  ReleasedGil released = release_gil();
  {
    std::lock_guard guard(asyncio_mutex);
    if (!made_asyncio.load(std::memory_order_relaxed)) {
      retake_gil(released);
      if (const AsyncioObjects* made = make_asyncio_objects())
        made_asyncio.store(made, std::memory_order_release);
      else
        failure = SavedError::fetch();
      released = release_gil();
    }
  }
  retake_gil(released);
  if (const AsyncioObjects* made = made_asyncio.load(std::memory_order_acquire)) return made;
  std::move(failure).restore();
  return nullptr;
}

const AsyncioObjects& asyncio_objects_made() noexcept {
  const AsyncioObjects* made = made_asyncio.load(std::memory_order_acquire);
  if (!made) abort_at_boundary();  // a step of an awaitable call that never started: cannot happen
  return *made;
}

void binding_state_after_fork_in_child() noexcept { new (&asyncio_mutex) std::mutex(); }

}  // namespace norvane::python
