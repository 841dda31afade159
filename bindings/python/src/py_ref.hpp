#pragma once
// Owned references to Python objects, and a saved Python error. Everything here needs the GIL.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace norvane::python {

// Owns one strong reference; releases it when destroyed.
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (as the C API returns them); nullptr gives an empty PyRef.
  static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Takes a new reference to a borrowed object.
  static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyRef(const PyRef& other) noexcept : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const noexcept { return object_; }
  // Hands the reference to the caller (for returning to the interpreter).
  PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  explicit operator bool() const noexcept { return object_ != nullptr; }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

// The interpreter's pending error, taken out of the error indicator so that it can be put back later (for
// instance after the GIL was released and retaken in between).
class SavedError {
 public:
  // Takes the pending error, leaving the indicator clear.
  static SavedError fetch() noexcept {
    SavedError saved;
#if PY_VERSION_HEX >= 0x030C0000
    saved.value_ = PyRef::steal(PyErr_GetRaisedException());
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    saved.type_ = PyRef::steal(type);
    saved.value_ = PyRef::steal(value);
    saved.traceback_ = PyRef::steal(traceback);
#endif
    return saved;
  }

  // The exception instance, or nullptr when no error was pending.
  PyObject* exception() const noexcept { return value_.get(); }

  // Puts the error back into the indicator.
  void restore() && noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(value_.release());
#else
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
#endif
  }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

}  // namespace norvane::python
