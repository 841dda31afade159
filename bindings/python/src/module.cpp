// Start-up of the extension module _norvane: multi-phase initialisation with one execution step that
// registers the module's names, in a fixed order, into the module and its __all__. Importing starts nothing
// else: no runtime, no roster, no thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binding_state.hpp"
#include "fault.hpp"
#include "gil.hpp"
#include "py_ref.hpp"

#ifndef NORVANE_VERSION
#error "NORVANE_VERSION must be defined by the build"
#endif

namespace norvane::python {
namespace {

PyObject* version(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return PyUnicode_FromString(NORVANE_VERSION); });
}

// The docstring slot holds only the text signature: __text_signature__ is "()" and __doc__ is None.
PyMethodDef version_def = {"version", version, METH_NOARGS, "version()\n--\n\n"};

PyRef make_version(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return {};
  return PyRef::steal(PyCFunction_NewEx(&version_def, module, module_name.get()));
}

// Names looked up on first use rather than registered (the module's __getattr__), so that __all__ keeps the
// module's four names: the fault types, and _norvane.AbandoningFuture, which derives from asyncio's future, as
// asyncio is imported only once something needs it.
struct LazyName {
  const char* name;
  PyObject* (*get)();  // a borrowed reference, or nullptr with a Python error set
};

const LazyName lazy_names[] = {
    {"NativeFault", [] { return types().native_fault; }},
    {"AwaitableFault",
     []() -> PyObject* {
       const AsyncioObjects* made = asyncio_objects();
       return made ? made->awaitable_fault_type : nullptr;
     }},
    {"AbandoningFuture",
     []() -> PyObject* {
       const AsyncioObjects* made = asyncio_objects();
       return made ? made->abandoning_future_type : nullptr;
     }},
};

PyObject* module_getattr(PyObject* module, PyObject* name) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    // As getattr() itself refuses such a name: the error text below formats it as a str.
    if (!PyUnicode_Check(name)) {
      PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name)->tp_name);
      return nullptr;
    }
    for (const LazyName& lazy : lazy_names) {
      if (PyUnicode_CompareWithASCIIString(name, lazy.name) != 0) continue;
      PyObject* value = lazy.get();
      Py_XINCREF(value);
      return value;
    }
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    if (module_name) PyErr_Format(PyExc_AttributeError, "module '%U' has no attribute '%U'", module_name.get(), name);
    return nullptr;
  });
}

PyMethodDef getattr_def = {"__getattr__", module_getattr, METH_O, nullptr};

// A process-wide object (a type), shared by every module object.
template <PyObject* TypeObjects::*Member>
PyRef shared(PyObject*) {
  return PyRef::borrow(types().*Member);
}

struct Export {
  const char* name;
  PyRef (*make)(PyObject* module);  // a new reference, or empty with a Python error set
};

// The module's names, registered in this order; __all__ lists them in the same order.
const Export exports[] = {
    {"version", make_version},
    {"Client", shared<&TypeObjects::client>},
    {"ChatStream", shared<&TypeObjects::chat_stream>},
    {"NorvaneNativeError", shared<&TypeObjects::native_error>},
};

// Appends `name` to the module's __all__ (creating the list if the module has none), then sets the attribute.
bool add_name(PyObject* module, const char* name, const PyRef& value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "the module's `__all__` is not a list");
    return false;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) return false;
  return PyObject_SetAttr(module, text.get(), value.get()) == 0;
}

int module_exec(PyObject* module) {
  // The gate first: every entry from Python, this one included, passes it.
  if (!open_gate_for_this_interpreter()) return -1;
  return guarded(-1, [module] {
    if (!PyModule_Check(module)) {
      PyErr_Format(PyExc_TypeError, "expected a module object, found %s", Py_TYPE(module)->tp_name);
      return -1;
    }
    if (!make_type_objects()) return -1;
    for (const Export& entry : exports) {
      PyRef value = entry.make(module);
      if (!value || !add_name(module, entry.name, value)) return -1;
    }
    PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
    PyRef getattr = module_name ? PyRef::steal(PyCFunction_NewEx(&getattr_def, module, module_name.get())) : PyRef();
    if (!getattr || PyObject_SetAttrString(module, "__getattr__", getattr.get()) < 0) return -1;
    return 0;
  });
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_norvane",
    "",  // the module's docstring is empty
    0,   // no per-module state
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace norvane::python

PyMODINIT_FUNC PyInit__norvane() { return PyModuleDef_Init(&norvane::python::module_def); }
