#pragma once
// The Python class Client: one shared reference to a core client, built from the configuration JSON text,
// with blocking and awaitable request methods.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::python {

// The class (a borrowed reference), created on first use and shared by every module object; nullptr with a
// Python error set if the interpreter refuses to create it. Call with the GIL held.
PyObject* client_type();

}  // namespace norvane::python
