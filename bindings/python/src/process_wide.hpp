#pragma once
// A Python object created at most once per process and never released, such as the type objects that every
// module object shares (a second import into a fresh module object must see the very same types).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <mutex>
#include <new>

#include "gil.hpp"
#include "py_ref.hpp"

namespace norvane::python {

class ProcessWide {
 public:
  ProcessWide() noexcept : next_(all_.load(std::memory_order_relaxed)) {
    while (!all_.compare_exchange_weak(next_, this, std::memory_order_release, std::memory_order_relaxed)) {
    }
  }
  ProcessWide(const ProcessWide&) = delete;
  ProcessWide& operator=(const ProcessWide&) = delete;

  // In a forked child, before fork() returns there: a thread that was making an object held its lock, and
  // that thread is gone. The object it was making was never published, so the child makes its own.
  static void after_fork_in_child() noexcept {
    for (ProcessWide* p = all_.load(std::memory_order_acquire); p; p = p->next_) new (&p->mutex_) std::mutex();
  }

  // Returns the object (a borrowed reference), creating it with `create` on first use; concurrent first uses
  // create it once. Call with the GIL held. `create` runs with the GIL held and returns a new reference, or
  // nullptr with a Python error set; it may also throw. After a failure the value stays empty, so a later call
  // tries again, and this call returns nullptr with the error set.
  template <class Create>
  PyObject* get(Create&& create) {
    if (PyObject* existing = value_.load(std::memory_order_acquire)) return existing;
    SavedError failure;  // destroyed after the GIL is retaken
    // The GIL is released before the guard is taken: a thread holding the guard may need the GIL to create
    // the object, so holding the GIL while waiting for the guard could deadlock.
    ReleasedGil released = release_gil();
    {
      std::lock_guard guard(mutex_);
      if (!value_.load(std::memory_order_relaxed)) {
        retake_gil(released);
        if (PyObject* created = create())
          value_.store(created, std::memory_order_release);
        else
          failure = SavedError::fetch();
        released = release_gil();
      }
    }
    retake_gil(released);
    if (PyObject* created = value_.load(std::memory_order_acquire)) return created;
    std::move(failure).restore();
    return nullptr;
  }

 private:
  std::mutex mutex_;
  std::atomic<PyObject*> value_{nullptr};
  ProcessWide* next_;  // every instance, for after_fork_in_child
  static inline constinit std::atomic<ProcessWide*> all_{nullptr};
};

}  // namespace norvane::python
