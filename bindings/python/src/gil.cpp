#include "gil.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>

#include "base/fork.hpp"
#include "py_ref.hpp"

namespace norvane::python {
namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable idle;
  std::uint64_t generation = 1;
  bool open = false;
  int passing = 0;                         // passes held
  unsigned long finalising_thread = 0;     // the thread that closed the gate, which goes on into finalisation
};

// Passes held by this thread (entries nest: a call from Python reaching Python reaching us again).
thread_local int passes_held = 0;

bool is_finalising_thread(Gate& g) {
  std::lock_guard lock(g.mutex);
  return !g.open && g.finalising_thread == PyThread_get_thread_ident();
}

Gate& gate() {
  static Gate* g = new Gate();  // never destroyed: threads may consult it while the process exits
  return *g;
}

// The atexit callback: closes the gate and waits, with the GIL released, until every pass is given back. Runs
// on the finalising thread with the GIL held, before finalisation proper; its own passes do not count.
PyObject* close_gate(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (!g.open) Py_RETURN_NONE;
    g.open = false;
    ++g.generation;
    g.finalising_thread = PyThread_get_thread_ident();
  }
  // `passing` counts threads, however deeply each has nested its entries.
  const int own = passes_held > 0 ? 1 : 0;
  Py_BEGIN_ALLOW_THREADS
  {
    // Let go of the mutex before taking the GIL back: a thread holding the GIL may be waiting for it.
    std::unique_lock lock(g.mutex);
    g.idle.wait(lock, [&] { return g.passing == own; });
  }
  Py_END_ALLOW_THREADS
  Py_RETURN_NONE;
}

PyMethodDef close_gate_def = {"_close_native_gate", close_gate, METH_NOARGS, nullptr};

// A forked child has only the thread that forked. A pass that any other thread held is gone with that thread
// (left counted, it would hold the child's exit up for ever), and the gate's lock may have been held by one:
// the gate starts over with the forking thread's own pass.
// Runs in the child before fork() returns there, with no other thread to race.
void after_fork_in_child() {
  Gate& g = gate();
  new (&g.mutex) std::mutex();
  new (&g.idle) std::condition_variable();
  g.passing = passes_held > 0 ? 1 : 0;
}

// Registered as the module is loaded, before any of its threads exist.
[[maybe_unused]] const bool registered = on_fork({.in_child = &after_fork_in_child});

}  // namespace

std::uint64_t interpreter_generation() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return g.generation;
}

bool enter_gate(std::uint64_t generation) noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (!g.open || g.generation != generation) return false;
  ++g.passing;
  passes_held = 1;  // an entry nested inside it (a deallocator its Python code runs) passes with it
  return true;
}

void leave_gate() noexcept {
  passes_held = 0;
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  if (--g.passing == 0) g.idle.notify_all();
}

bool open_gate_for_this_interpreter() {
  Gate& g = gate();
  {
    std::lock_guard lock(g.mutex);
    if (g.open) return true;  // already open, callback registered: a second import of the module
  }
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  PyRef callback = PyRef::steal(PyCFunction_NewEx(&close_gate_def, nullptr, nullptr));
  if (!callback) return false;
  PyRef registered = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
  if (!registered) return false;
  std::lock_guard lock(g.mutex);
  g.open = true;
  return true;
}

bool interpreter_finalising() noexcept {
  Gate& g = gate();
  std::lock_guard lock(g.mutex);
  return !g.open;
}

void park_for_ever() noexcept {
  for (;;) ::pause();
}

EntryPass::EntryPass() {
  if (passes_held > 0) {
    ++passes_held;
    counted_ = true;
    return;
  }
  Gate& g = gate();
  if (enter_gate(interpreter_generation())) {
    passes_held = 1;
    counted_ = true;
    return;
  }
  if (is_finalising_thread(g)) return;  // finalisation runs on this thread: nothing can end it
  PyEval_SaveThread();
  park_for_ever();
}

EntryPass::~EntryPass() {
  // Nothing to give back on the finalising thread once the gate has closed under it.
  if (counted_ && passes_held > 0 && --passes_held == 0) leave_gate();
}

ReleasedGil release_gil() noexcept {
  ReleasedGil released{nullptr, interpreter_generation(), passes_held};
  released.state = PyEval_SaveThread();
  if (passes_held > 0) {
    passes_held = 0;
    leave_gate();  // a thread waiting without the GIL holds the atexit callback up for nothing
  }
  return released;
}

void retake_gil(ReleasedGil released) {
  if (enter_gate(released.generation)) {
    PyEval_RestoreThread(released.state);
    if (released.passes > 0)
      passes_held = released.passes;  // the pass just taken stands for the ones given up
    else
      leave_gate();
    return;
  }
  // Finalisation runs on the thread that closed the gate: nothing can end it, so it takes the GIL back.
  if (is_finalising_thread(gate())) {
    PyEval_RestoreThread(released.state);
    return;
  }
  park_for_ever();
}

}  // namespace norvane::python
