#include "args.hpp"

#include <cstring>
#include <string_view>

#include "py_ref.hpp"

namespace norvane::python {
namespace {

// The type's own name, without the module path that tp_name carries for static types ("datetime.date").
const char* short_type_name(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  const char* dot = std::strrchr(name, '.');
  return dot ? dot + 1 : name;
}

// Attaches "while processing '<parameter>'" to the pending error, keeping its type and message.
void add_processing_note(const Parameter& parameter) {
  SavedError error = SavedError::fetch();
  if (PyObject* exception = error.exception()) {
    PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", parameter.name));
#if PY_VERSION_HEX >= 0x030B0000
    PyRef added = note ? PyRef::steal(PyObject_CallMethod(exception, "add_note", "O", note.get())) : PyRef();
#else
    // Before add_note existed, __notes__ is where tools look for notes.
    PyRef added;
    if (note) {
      PyRef notes = PyRef::steal(PyList_New(0));
      if (notes && PyList_Append(notes.get(), note.get()) == 0 &&
          PyObject_SetAttrString(exception, "__notes__", notes.get()) == 0)
        added = PyRef::borrow(Py_None);
    }
#endif
    // A note that cannot be attached must not replace the error it was meant for.
    if (!added) PyErr_Clear();
  }
  std::move(error).restore();
}

// Copies a str as UTF-8; a value of another type, or a string that UTF-8 cannot encode (a lone surrogate),
// raises an error carrying the parameter's note.
std::optional<std::string> copy_str(const Parameter& parameter, PyObject* value) {
  if (!PyUnicode_Check(value)) {
    if (value == Py_None)
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    else
      PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'", short_type_name(value));
    add_processing_note(parameter);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (!utf8) {
    add_processing_note(parameter);
    return std::nullopt;
  }
  return std::string(utf8, static_cast<std::size_t>(size));
}

// The checks in the interpreter's order: positional count, then each keyword as given, then presence, then
// the value. `for_each_keyword(visit)` calls visit(name, value) for each keyword and stops when it returns false.
template <class ForEachKeyword>
std::optional<std::string> extract(const Parameter& parameter, Py_ssize_t nargs, PyObject* positional,
                                   ForEachKeyword&& for_each_keyword) {
  if (nargs > 1) {
    PyErr_Format(PyExc_TypeError, "%s takes %d positional arguments but %zd %s given", parameter.function, 1, nargs,
                 "were");
    return std::nullopt;
  }
  PyObject* value = positional;
  bool refused = false;
  for_each_keyword([&](PyObject* name, PyObject* given) {
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, parameter.name) != 0) {
      PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'", parameter.function, name);
      refused = true;
    } else if (value) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", parameter.function, parameter.name);
      refused = true;
    } else {
      value = given;
    }
    return !refused;
  });
  if (refused) return std::nullopt;
  if (!value) {
    PyErr_Format(PyExc_TypeError, "%s missing %d required %s %s: '%s'", parameter.function, 1, "positional",
                 "argument", parameter.name);
    return std::nullopt;
  }
  return copy_str(parameter, value);
}

}  // namespace

std::optional<std::string> str_argument(const Parameter& parameter, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return extract(parameter, nargs, nargs > 0 ? args[0] : nullptr, [&](auto&& visit) {
    Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i)
      if (!visit(PyTuple_GET_ITEM(kwnames, i), args[nargs + i])) return;
  });
}

std::optional<std::string> str_argument(const Parameter& parameter, PyObject* args, PyObject* kwargs) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  return extract(parameter, nargs, nargs > 0 ? PyTuple_GET_ITEM(args, 0) : nullptr, [&](auto&& visit) {
    if (!kwargs) return;
    Py_ssize_t position = 0;
    PyObject *name, *value;
    // Dictionaries keep insertion order, which is the order the keywords were given in.
    while (PyDict_Next(kwargs, &position, &name, &value))
      if (!visit(name, value)) return;
  });
}

}  // namespace norvane::python
