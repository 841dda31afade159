#pragma once
// The Python class Client: one shared reference to a core client, built from the configuration JSON text,
// with blocking and awaitable request methods.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::python {

// Makes the class: a new reference, or nullptr with a Python error set if the interpreter refuses to create it.
// Call with the GIL held; the binding's one copy is in binding_state.hpp.
PyObject* make_client_type();

}  // namespace norvane::python
