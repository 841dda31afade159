#pragma once
// Extraction of the single `str` parameter that the constructor and the request methods take, positional or
// keyword, with the interpreter's own wording for argument errors. The value is copied into a native UTF-8
// string before any work starts, so nothing of the Python object is used once the GIL is released.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

namespace norvane::python {

// The function a parameter belongs to, as messages name them: `function` is the full name ("Client.__new__()").
struct Parameter {
  const char* function;
  const char* name;
};

// A vectorcall-style call (METH_FASTCALL | METH_KEYWORDS): `kwnames` names the values after the positional
// ones. Returns the text, or nothing with a Python error set.
std::optional<std::string> str_argument(const Parameter& parameter, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames);

// A tuple-and-dict call (a type's constructor). `kwargs` may be null.
std::optional<std::string> str_argument(const Parameter& parameter, PyObject* args, PyObject* kwargs);

}  // namespace norvane::python
