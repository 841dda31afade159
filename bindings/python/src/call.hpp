#pragma once
// How an entry from Python runs a core operation, blocking or awaitable, and how the operation's outcome
// becomes Python: the success through a converter, the failure's OpenAiError JSON as NorvaneNativeError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <asio/awaitable.hpp>

#include "async_bridge.hpp"
#include "blocking.hpp"
#include "core/json_entry.hpp"
#include "native_error.hpp"

namespace norvane::python {

enum class Mode { Blocking, Awaitable };

// Runs the operation `make(abandoned)` gives: blocking, it returns the converted result; awaitable, it returns
// the future that receives it, the operation starting as `start` says, and `abandoned` is set the moment that
// future is cancelled (a blocking call is never abandoned: it runs to its end).
template <Mode M, Start start = Start::NextStep, class T, class Make>
PyObject* run_operation(Make make, PyObject* (*convert)(T&&)) {
  if constexpr (M == Mode::Blocking) {
    return convert(block_on_runtime<T>(make(runtime::AbandonFlag())));
  } else {
    if (interpreter_finalising()) {
      // Called from an exit hook: no worker may take the GIL any more to complete a future, so the operation
      // runs here, on the finalising thread (its loop waits meanwhile), and the future is returned done.
      PyRef loop = running_loop();
      if (!loop) return nullptr;
      return future_already_done(loop.get(), run_operation<Mode::Blocking>(std::move(make), convert));
    }
    return spawn_awaitable<T, start>(std::move(make), convert);
  }
}

// The success converted by `success`, or NorvaneNativeError raised with the failure's JSON text. Call with the
// GIL held; returns a new reference, or nullptr with the error set.
template <class T, class Success>
PyObject* outcome_to_python(JsonOutcome<T>&& outcome, Success&& success) {
  if (!outcome.ok()) {
    PendingError(std::move(outcome).error()).raise();
    return nullptr;
  }
  return std::forward<Success>(success)(std::move(outcome).value());
}

inline PyObject* text_to_python(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr);
}

}  // namespace norvane::python
