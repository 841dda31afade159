#pragma once
// The interpreter lock (GIL) and the interpreter's lifetime, as native threads must respect them.
//
// Once the interpreter begins finalising, a thread that waits for the GIL is ended inside the interpreter
// (pthread_exit), and after Py_FinalizeEx nothing may touch Python at all, while an embedding host may go on
// running. So every native thread takes the GIL only through the gate: the gate is closed by an atexit
// callback, which runs before finalisation begins, and that callback waits until no thread is between the
// gate and the GIL. After that, no native thread ever waits for the GIL again in this interpreter: a worker
// leaks what it holds of Python, and a caller's thread coming back from a blocking call parks for good, as
// the interpreter would have ended it.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>

namespace norvane::python {

// Which interpreter a thing belongs to: it changes each time the gate closes, so references taken in an
// interpreter that has since been finalised are never touched in its successor.
std::uint64_t interpreter_generation() noexcept;

// For native threads that never held the GIL (runtime workers): passes the gate of `generation`'s
// interpreter, true when the caller may take the GIL now and must call leave_gate() once it has let go of it
// again; false once that interpreter is going away. The pass is the thread's own meanwhile: an entry nested
// inside it (a capsule destructor or deallocator run while the thread holds the GIL) passes with it, and never
// parks while the thread holds the pass that the atexit callback waits for.
bool enter_gate(std::uint64_t generation) noexcept;
void leave_gate() noexcept;

// At module execution: opens the gate for this interpreter and registers the atexit callback that closes it.
// Call with the GIL held. False with a Python error set if the callback cannot be registered.
bool open_gate_for_this_interpreter();

// True while the gate is not open: once it has closed (an entry from Python that sees it is then the finalising
// thread itself, an exit hook, since any other is parked on entry), and also before the module first opened it.
bool interpreter_finalising() noexcept;

// Parks the calling thread for good: it belongs to an interpreter that is going away.
[[noreturn]] void park_for_ever() noexcept;

// Held by every entry from Python for as long as it runs with the GIL: while any thread holds one, the atexit
// callback waits, so finalisation cannot begin under code of ours that may let the GIL go for a moment. Once
// the gate is closed, a thread other than the finalising one that enters is parked for good instead (with
// the GIL released), as the interpreter would end it at its next wait for the GIL.
class EntryPass {
 public:
  EntryPass();
  ~EntryPass();
  EntryPass(const EntryPass&) = delete;
  EntryPass& operator=(const EntryPass&) = delete;

 private:
  bool counted_ = false;
};

// The GIL released by the calling thread, with the pass it held, and the interpreter it belongs to.
struct ReleasedGil {
  PyThreadState* state;
  std::uint64_t generation;
  int passes;
};
ReleasedGil release_gil() noexcept;
// Takes the GIL back, or parks for good if that interpreter is going away. Not noexcept, and holds no frame
// that is: nothing here can meet a thread-exit unwind.
void retake_gil(ReleasedGil released);

// Runs `f` with the GIL released and returns its result with the GIL held again (an exception of `f` is
// rethrown with the GIL held, too). Call with the GIL held.
template <class F>
auto without_gil(F&& f) -> decltype(std::forward<F>(f)()) {
  ReleasedGil saved = release_gil();
  try {
    if constexpr (std::is_void_v<decltype(std::forward<F>(f)())>) {
      std::forward<F>(f)();
      retake_gil(saved);
    } else {
      auto result = std::forward<F>(f)();
      retake_gil(saved);
      return result;
    }
  } catch (abi::__forced_unwind&) {
    throw;  // the thread is being ended: let the unwind through
  } catch (...) {
    retake_gil(saved);
    throw;
  }
}

}  // namespace norvane::python
