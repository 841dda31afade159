#pragma once
// The shape shared by the module's classes: a final class under "builtins", derived from object, holding a
// native payload, with no instance dictionary, no weak references and no cyclic garbage collection.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::python {

struct ClassSpec {
  const char* name;       // as given to the interpreter, e.g. "builtins.Client"
  Py_ssize_t basicsize;   // the object header plus the payload
  const char* doc;        // the docstring slot: text signature and/or docstring
  PyMethodDef* methods;   // null-terminated
  destructor dealloc;
  newfunc construct;      // nullptr: the class cannot be instantiated from Python
};

// Creates the class. Returns a new reference, or nullptr with a Python error set. Call with the GIL held.
PyObject* create_class_type(const ClassSpec& spec);

}  // namespace norvane::python
