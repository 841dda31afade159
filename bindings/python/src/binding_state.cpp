#include "binding_state.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

#include "async_bridge.hpp"
#include "chat_stream.hpp"
#include "client_type.hpp"
#include "fault.hpp"
#include "native_error.hpp"
#include "py_ref.hpp"

namespace norvane::python {
namespace {

constinit std::atomic<const TypeObjects*> made_types{nullptr};
constinit std::atomic<const AsyncioObjects*> made_asyncio{nullptr};

// One member of a group and how it is made: a new reference, or nullptr with the Python error set. It may read
// the members made before it.
template <class Group>
struct Part {
  PyObject* Group::*slot;
  PyObject* (*make)(const Group&);
};

// With the GIL held: lets go of the first `count` members of `group`.
template <class Group, std::size_t N>
void release_parts(Group& group, const Part<Group> (&parts)[N], std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) Py_CLEAR(group.*(parts[i].slot));
}

// With the GIL held and no lock of ours: making runs Python code (imports), which may let the GIL go, and a
// thread that waits for the GIL at exit is parked for good, so a lock held across the making could be held for
// ever. Threads that make a group at once each make their own and the first to publish it wins; the others let
// go of theirs. The published group, or nullptr with the Python error set when a part failed (nothing is
// published then, and a later call tries again).
template <class Group, std::size_t N>
const Group* make_and_publish(std::atomic<const Group*>& published, const Part<Group> (&parts)[N]) {
  static_assert(sizeof(Group) == N * sizeof(PyObject*), "every member of the group is one of its parts");
  auto made = std::make_unique<Group>();
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* part = parts[i].make(*made);
    if (!part) {
      SavedError failure = SavedError::fetch();  // its type may be one of the parts being released
      release_parts(*made, parts, i);
      std::move(failure).restore();
      return nullptr;
    }
    (*made).*(parts[i].slot) = part;
  }
  const Group* first = nullptr;
  if (published.compare_exchange_strong(first, made.get(), std::memory_order_acq_rel, std::memory_order_acquire))
    return made.release();
  release_parts(*made, parts, N);
  return first;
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

// The fault type first: a fault met while making the others is raised as one.
constexpr Part<TypeObjects> type_parts[] = {
    {&TypeObjects::native_fault, [](auto&) { return make_fault_type(); }},
    {&TypeObjects::native_error, [](const TypeObjects& made) { return make_native_error_type(made.native_fault); }},
    {&TypeObjects::client, [](auto&) { return make_client_type(); }},
    {&TypeObjects::chat_stream, [](auto&) { return make_chat_stream_type(); }},
};

constexpr Part<AsyncioObjects> asyncio_parts[] = {
    {&AsyncioObjects::get_running_loop, [](auto&) { return attribute_of("asyncio", nullptr, "get_running_loop"); }},
    {&AsyncioObjects::running_loop_or_none,
     [](auto&) { return attribute_of("asyncio", nullptr, "_get_running_loop"); }},
    {&AsyncioObjects::plain_future_type, [](auto&) { return plain_future_type(); }},
    {&AsyncioObjects::base_create_future,
     [](auto&) { return attribute_of("asyncio", "BaseEventLoop", "create_future"); }},
    {&AsyncioObjects::plain_cancel, [](auto&) { return attribute_of("asyncio", "Future", "cancel"); }},
    {&AsyncioObjects::abandoning_future_type, [](auto&) { return make_abandoning_future_type(); }},
    {&AsyncioObjects::awaitable_fault_type, [](auto&) { return make_awaitable_fault_type(); }},
    {&AsyncioObjects::flush, [](auto&) { return make_flush_function(); }},
    {&AsyncioObjects::start_calls, [](auto&) { return make_start_function(); }},
    {&AsyncioObjects::call_soon, [](auto&) { return PyUnicode_InternFromString("call_soon"); }},
    {&AsyncioObjects::call_soon_threadsafe, [](auto&) { return PyUnicode_InternFromString("call_soon_threadsafe"); }},
    {&AsyncioObjects::create_future, [](auto&) { return PyUnicode_InternFromString("create_future"); }},
    {&AsyncioObjects::cancelled, [](auto&) { return PyUnicode_InternFromString("cancelled"); }},
    {&AsyncioObjects::set_result, [](auto&) { return PyUnicode_InternFromString("set_result"); }},
    {&AsyncioObjects::set_exception, [](auto&) { return PyUnicode_InternFromString("set_exception"); }},
    {&AsyncioObjects::add_done_callback, [](auto&) { return PyUnicode_InternFromString("add_done_callback"); }},
    {&AsyncioObjects::is_running, [](auto&) { return PyUnicode_InternFromString("is_running"); }},
    {&AsyncioObjects::is_closed, [](auto&) { return PyUnicode_InternFromString("is_closed"); }},
    {&AsyncioObjects::link_attribute, [](auto&) { return PyUnicode_InternFromString("_norvane_link"); }},
    {&AsyncioObjects::context_keyword, [](auto&) { return Py_BuildValue("(s)", "context"); }},
    {&AsyncioObjects::loop_keyword, [](auto&) { return Py_BuildValue("(s)", "loop"); }},
};

}  // namespace

bool make_type_objects() {
  return made_types.load(std::memory_order_acquire) || make_and_publish(made_types, type_parts);
}

const TypeObjects* types_if_made() noexcept { return made_types.load(std::memory_order_acquire); }

const TypeObjects& types() noexcept {
  const TypeObjects* made = types_if_made();
  if (!made) abort_at_boundary();  // an entry before the module was executed: cannot happen
  return *made;
}

const AsyncioObjects* asyncio_objects() {
  if (const AsyncioObjects* made = made_asyncio.load(std::memory_order_acquire)) [[likely]] return made;
  return make_and_publish(made_asyncio, asyncio_parts);
}

const AsyncioObjects* asyncio_objects_if_made() noexcept { return made_asyncio.load(std::memory_order_acquire); }

const AsyncioObjects& asyncio_objects_made() noexcept {
  const AsyncioObjects* made = made_asyncio.load(std::memory_order_acquire);
  if (!made) abort_at_boundary();  // a step of an awaitable call that never started: cannot happen
  return *made;
}

}  // namespace norvane::python
