#pragma once
// Faults: bugs inside native code (C++ exceptions) reaching an entry from Python. Each entry runs behind
// `guarded`, which raises them as the binding's own fault type. That type derives from BaseException, not
// Exception, so a bug is not swallowed by a caller's `except Exception`.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <exception>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "gil.hpp"
namespace norvane::python {

// Thrown by binding code for a condition that is a bug, not a failure of the request.
class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Makes the fault type, _norvane.NativeFault: a new reference, or nullptr with the Python error set. Call with
// the GIL held; the binding's one copy is in binding_state.hpp.
PyObject* make_fault_type();

// Raises `message` as the fault type. Never fails: if even that is impossible the process aborts.
void raise_fault(std::string_view message) noexcept;

// Ends the process: a fault escaped the guard of an entry from Python.
[[noreturn]] void abort_at_boundary() noexcept;

// Runs the body of an entry from Python with the GIL held, holding an entry pass (gil.hpp): returns what
// `body` returns, or `failure` after raising a C++ exception that escaped `body` as the fault type. A thread
// being ended (a forced unwind) is let through: this frame is deliberately not noexcept.
template <class R, class Body>
R guarded(R failure, Body&& body) {
  EntryPass pass;
  try {
    return std::forward<Body>(body)();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& e) {
    raise_fault(e.what());
  } catch (...) {
    raise_fault("unknown fault in native code");
  }
  return failure;
}

// For the entries that cannot fail (deallocators, capsule destructors): the same pass as `guarded`, and a C++
// exception escaping `body` is reported as an unraisable fault naming `object` instead of being raised.
template <class Body>
void guarded_quietly(PyObject* object, Body&& body) {
  if (!guarded<bool>(false, [&] {
        std::forward<Body>(body)();
        return true;
      }))
    PyErr_WriteUnraisable(object);
}

}  // namespace norvane::python
