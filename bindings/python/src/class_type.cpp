#include "class_type.hpp"

namespace norvane::python {

PyObject* create_class_type(const ClassSpec& spec) {
  PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)},
      {Py_tp_doc, const_cast<char*>(spec.doc)},
      {Py_tp_methods, spec.methods},
      // Without a constructor this entry ends the list early.
      {spec.construct ? Py_tp_new : 0, reinterpret_cast<void*>(spec.construct)},
      {0, nullptr},
  };
  unsigned int flags = Py_TPFLAGS_DEFAULT;  // no Py_TPFLAGS_BASETYPE: not subclassable
#if PY_VERSION_HEX >= 0x030A0000
  if (!spec.construct) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
#endif
  PyType_Spec type_spec = {spec.name, static_cast<int>(spec.basicsize), 0, flags, slots};
  PyObject* type = PyType_FromSpec(&type_spec);
#if PY_VERSION_HEX < 0x030A0000
  // Before 3.10 a heap type inherits object's constructor; taking it away makes calling the type a TypeError.
  if (type && !spec.construct) reinterpret_cast<PyTypeObject*>(type)->tp_new = nullptr;
#endif
  return type;
}

}  // namespace norvane::python
