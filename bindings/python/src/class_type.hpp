#pragma once
// The shape shared by the module's classes: a final class under "builtins", derived from object, holding a
// native payload, with no instance dictionary, no weak references and no cyclic garbage collection.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <new>
#include <utility>

#include "fault.hpp"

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

// The instance layout of such a class: the object header and one native payload, constructed in place after
// the interpreter's allocator and destroyed by the deallocator. Everything here needs the GIL.
template <class Payload>
struct Instance {
  PyObject_HEAD
  Payload payload;

  static Payload& of(PyObject* self) noexcept { return reinterpret_cast<Instance*>(self)->payload; }

  // A new instance of `type` holding `payload`, or nullptr with the allocation error set, `payload` then
  // being released here.
  static PyObject* create(PyTypeObject* type, Payload payload) {
    PyObject* self = type->tp_alloc(type, 0);
    if (!self) return nullptr;
    new (&of(self)) Payload(std::move(payload));
    return self;
  }

  static void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    // Dropping the payload may end a transfer (a stream's): an entry like any other.
    guarded_quietly(self, [self] { of(self).~Payload(); });
    type->tp_free(self);
    Py_DECREF(type);  // instances of heap types hold a reference to their type
  }
};

}  // namespace norvane::python
