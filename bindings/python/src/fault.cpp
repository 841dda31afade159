#include "fault.hpp"

#include <cstdio>
#include <cstdlib>

#include "binding_state.hpp"
#include "py_ref.hpp"

namespace norvane::python {

PyObject* make_fault_type() {
  return PyErr_NewExceptionWithDoc(
      "_norvane.NativeFault",
      "A bug inside the native layer of norvane. It derives from BaseException so that handlers of ordinary "
      "failures do not hide it.",
      PyExc_BaseException, nullptr);
}

void raise_fault(std::string_view message) noexcept {
  try {
    // Before the module's types exist (a fault while making them), the interpreter's own SystemError.
    const TypeObjects* made = types_if_made();
    PyObject* type = made ? made->native_fault : PyExc_SystemError;
    // "replace": a fault message is for people; bytes that are not UTF-8 must not turn into a second failure.
    PyRef text = PyRef::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) abort_at_boundary();
    PyErr_SetObject(type, text.get());
  } catch (...) {
    abort_at_boundary();
  }
}

void abort_at_boundary() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace norvane::python
