#pragma once
// The Python class ChatStream: one shared reference to an open stream of the core, read chunk by chunk with
// `next` (blocking) or `async_next` (awaitable). Only the library makes instances.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>

namespace norvane {
class ChatStreamState;
}

namespace norvane::python {

// Makes the class: a new reference, or nullptr with a Python error set if the interpreter refuses to create it.
// Call with the GIL held; the binding's one copy is in binding_state.hpp.
PyObject* make_chat_stream_type();

// A new ChatStream holding `state`, or nullptr with the error set (`state` is then released). Call with the
// GIL held.
PyObject* new_chat_stream_object(std::shared_ptr<ChatStreamState> state);

}  // namespace norvane::python
