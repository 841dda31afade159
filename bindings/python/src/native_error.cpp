#include "native_error.hpp"

#include <utility>

#include "binding_state.hpp"
#include "fault.hpp"

namespace norvane::python {
namespace {

constexpr const char* native_error_doc =
    "Raised by the native layer with a wire-format JSON message; the Python wrapper translates it into typed "
    "exceptions.";

// Describes the pending Python error in one line, clearing it.
std::string describe_pending_error() {
  SavedError error = SavedError::fetch();
  PyRef text = PyRef::steal(error.exception() ? PyObject_Str(error.exception()) : nullptr);
  const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (!utf8) {
    PyErr_Clear();
    return "(no description)";
  }
  return utf8;
}

}  // namespace

PyObject* make_native_error_type(PyObject* fault_type) {
  PyObject* created =
      PyErr_NewExceptionWithDoc("_norvane.NorvaneNativeError", native_error_doc, PyExc_Exception, nullptr);
  if (!created) {
    const std::string message = "Failed to initialize new exception type. " + describe_pending_error();
    PyErr_SetString(fault_type, message.c_str());
  }
  return created;
}

ExceptionArguments native_error_arguments(std::string message) {
  ExceptionArguments arguments;
  arguments.type = PyRef::borrow(types().native_error);
  // "replace": the text is JSON this library wrote, but a stray byte must not turn into a second failure.
  arguments.value = PyRef::steal(
      PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
  std::string().swap(message);  // the buffer is not needed once the str exists
  return arguments;
}

void PendingError::raise() && {
  ExceptionArguments arguments = arguments_(std::move(message_));
  if (arguments.type && arguments.value) PyErr_SetObject(arguments.type.get(), arguments.value.get());
}

}  // namespace norvane::python
