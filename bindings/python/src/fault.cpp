#include "fault.hpp"

#include <cstdio>
#include <cstdlib>

#include "process_wide.hpp"
#include "py_ref.hpp"

namespace norvane::python {
namespace {

ProcessWide fault_type_value;

}  // namespace

PyObject* fault_type() {
  return fault_type_value.get([] {
    return PyErr_NewExceptionWithDoc(
        "_norvane.NativeFault",
        "A bug inside the native layer of norvane. It derives from BaseException so that handlers of ordinary "
        "failures do not hide it.",
        PyExc_BaseException, nullptr);
  });
}

void raise_fault(std::string_view message) noexcept {
  try {
    PyObject* type = fault_type();
    if (!type) abort_at_boundary();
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
