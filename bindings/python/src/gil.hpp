#pragma once
// Scoped control of the interpreter lock (GIL).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace norvane::python {

// Releases the GIL for its lifetime. The calling thread must hold it.
class GilRelease {
 public:
  GilRelease() noexcept : state_(PyEval_SaveThread()) {}
  ~GilRelease() { PyEval_RestoreThread(state_); }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

// Holds the GIL for its lifetime, from any thread: one that released it, or a worker thread of the runtime
// that never held it. Must not be used once the interpreter has begun finalising.
class GilAcquire {
 public:
  GilAcquire() noexcept : state_(PyGILState_Ensure()) {}
  ~GilAcquire() { PyGILState_Release(state_); }
  GilAcquire(const GilAcquire&) = delete;
  GilAcquire& operator=(const GilAcquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// True while threads other than the main one may still take the GIL. Once finalisation has begun, a thread
// that tries is stopped for good inside the interpreter, so runtime workers check this first and rather leak
// what they hold.
inline bool interpreter_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsInitialized() && !Py_IsFinalizing();
#else
  return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

}  // namespace norvane::python
