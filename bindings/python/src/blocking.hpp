#pragma once
// Blocking calls: run one core operation to completion on the calling thread with the GIL released, so other
// Python threads run meanwhile; the thread waits on its own transfers' sockets, and the runtime's workers hand
// it only what they finish for it (a timeout, a stream's items). Pending signals are not polled while waiting;
// a keyboard interrupt takes effect when the call returns.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include <asio/awaitable.hpp>

#include "fault.hpp"
#include "gil.hpp"
#include "http/runtime/runtime.hpp"

namespace norvane::python {

// Waits for `op` and returns its result with the GIL held again. Call with the GIL held. On a runtime worker
// thread (reachable from Python only through the completion of an awaitable call) waiting would stall the
// runtime that has to serve the operation, so it fails at once with a Fault instead.
template <class T>
T block_on_runtime(asio::awaitable<T> op) {
  if (runtime::on_worker_thread())
    throw Fault("a blocking call cannot run on one of norvane's runtime threads; await the async_ method instead");
  return without_gil([&] { return runtime::block_on(std::move(op)); });
}

}  // namespace norvane::python
