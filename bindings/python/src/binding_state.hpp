#pragma once
// The binding's process-wide Python objects, all of them, in one place.
//
// Lifetime: each published member is a strong reference made once per process and never released. The objects
// are shared by every module object (a second import must see the very same types) and may still be read by a
// thread while the process exits; a forked child keeps them.
//
// Two groups, each made whole or not at all and published by one atomic pointer, so a reader needs no lock:
// - `TypeObjects`, made by the module's first execution (module.cpp), before any entry can reach them. Read
//   them with the GIL held through types(), which never fails once the module is loaded.
// - `AsyncioObjects`, what awaitable calls need, made by the first of them: importing asyncio costs tens of
//   milliseconds that a program making only blocking calls does not pay. Read them with the GIL held through
//   asyncio_objects(), which makes them on first use.
// Either group is made with the GIL held and no lock of ours, since its making runs Python code (imports) that
// may let the GIL go: threads that make one at once (two first awaitable calls; two executions of the module,
// which importlib.util.module_from_spec runs without the import lock) each make their own, the first to publish
// it wins, and the others let go of theirs. A forked child keeps what is published and has nothing to remake.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::python {

struct TypeObjects {
  PyObject* native_fault;      // _norvane.NativeFault (fault.cpp)
  PyObject* native_error;      // _norvane.NorvaneNativeError (native_error.cpp)
  PyObject* client;            // Client (client_type.cpp)
  PyObject* chat_stream;       // ChatStream (chat_stream.cpp)
};

struct AsyncioObjects {
  PyObject* get_running_loop;        // asyncio.get_running_loop
  PyObject* running_loop_or_none;    // asyncio._get_running_loop, which raises nothing without one
  PyObject* plain_future_type;       // _asyncio.Future, or None where the interpreter has none
  PyObject* base_create_future;      // asyncio.BaseEventLoop.create_future
  PyObject* plain_cancel;            // asyncio.Future.cancel
  PyObject* abandoning_future_type;  // _norvane.AbandoningFuture (async_bridge.cpp)
  PyObject* awaitable_fault_type;    // _norvane.AwaitableFault (async_bridge.cpp)
  PyObject* flush;                   // the C function that completes a loop's queued futures
  PyObject* start_calls;             // the C function that starts a loop's queued calls
  // Method and attribute names, interned: a call by an interned name makes no bound method.
  PyObject* call_soon;
  PyObject* call_soon_threadsafe;
  PyObject* create_future;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* add_done_callback;
  PyObject* is_running;
  PyObject* is_closed;
  PyObject* link_attribute;          // "_norvane_link", the AbandoningFuture's slot
  // Keyword names for vectorcalls.
  PyObject* context_keyword;         // ("context",)
  PyObject* loop_keyword;            // ("loop",)
};

// With the GIL held, from the module's execution: makes the type objects unless made already. False with the
// Python error set when the interpreter refuses one; nothing is published then, and a later import tries again.
bool make_type_objects();
// With the GIL held, once the module has been executed.
const TypeObjects& types() noexcept;
// With the GIL held, nullptr before the module's first execution completed.
const TypeObjects* types_if_made() noexcept;

// With the GIL held: the asyncio objects, made on first use; nullptr with the Python error set when making them
// failed (a later call tries again).
const AsyncioObjects* asyncio_objects();
// The same, once a call to asyncio_objects() has succeeded: for the steps of an awaitable call after its start.
const AsyncioObjects& asyncio_objects_made() noexcept;
// The asyncio objects if an awaitable call has made them; nullptr otherwise (nothing is made, nothing imported).
const AsyncioObjects* asyncio_objects_if_made() noexcept;

}  // namespace norvane::python
