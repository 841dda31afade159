#pragma once
// NorvaneNativeError: the exception through which every failure of a request reaches Python. Its message is
// always the failure's OpenAiError JSON text.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>

#include "py_ref.hpp"

namespace norvane::python {

// Makes the exception type: a new reference, or nullptr with `fault_type` raised when the interpreter refuses to
// create it. Call with the GIL held; the binding's one copy is in binding_state.hpp.
PyObject* make_native_error_type(PyObject* fault_type);

// What raising an exception needs: its type and its one argument.
struct ExceptionArguments {
  PyRef type;
  PyRef value;
};

// The type NorvaneNativeError and `message` as a str. Call with the GIL held. If the str cannot be made, `value`
// is empty and a Python error is set.
ExceptionArguments native_error_arguments(std::string message);

// A failure recorded where the GIL may not be held (a worker thread, a call that released the GIL): the
// message and the function that turns it into the exception's arguments. Nothing Python is built until it is
// raised.
class PendingError {
 public:
  using Arguments = ExceptionArguments (*)(std::string message);

  explicit PendingError(std::string message, Arguments arguments = native_error_arguments)
      : message_(std::move(message)), arguments_(arguments) {}

  // Sets the exception in the interpreter's error indicator. Call with the GIL held.
  void raise() &&;

 private:
  std::string message_;
  Arguments arguments_;
};

}  // namespace norvane::python
