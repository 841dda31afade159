#include "chat_stream.hpp"

#include <optional>
#include <string>
#include <utility>

#include "binding_state.hpp"
#include "call.hpp"
#include "core/chat_stream_state.hpp"
#include "class_type.hpp"
#include "fault.hpp"
#include "core/json_entry.hpp"

namespace norvane::python {
namespace {

using StreamInstance = Instance<std::shared_ptr<ChatStreamState>>;

PyObject* chunk_to_python(JsonOutcome<std::optional<std::string>>&& outcome) {
  return outcome_to_python(std::move(outcome), [](std::optional<std::string>&& chunk) -> PyObject* {
    if (!chunk) Py_RETURN_NONE;
    return text_to_python(*chunk);
  });
}

// Converting delivers the chunk; an awaitable read whose future was cancelled never converts, and its chunk goes
// back to the stream for the next read.
PyObject* pending_chunk_to_python(PendingChunk&& chunk) { return chunk_to_python(std::move(chunk).deliver()); }

// A chunk that the stream has already decoded is taken on the calling thread, with no runtime involved: a
// blocking read returns it at once, an awaitable one returns a future that is already done, so no cancellation
// can come between the chunk and its reader. Otherwise the read holds its own reference to the state, so the
// stream stays open while it runs even if the Python object goes away.
// A read sends nothing upstream, so it has no request to abandon.
auto read_next(const std::shared_ptr<ChatStreamState>& state) {
  return [state](runtime::AbandonFlag) { return json_read_chunk(state); };
}

PyObject* next_chunk(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [self] {
    auto& state = StreamInstance::of(self);
    if (auto ready = json_try_next_chunk(*state)) return chunk_to_python(std::move(*ready));
    // Called from inside a running loop, which cannot run until this returns: an earlier read of that loop
    // whose chunk waits for it gets it now, ahead of this read, as the reads were made, and one whose chunk comes
    // later gives it way to this read.
    BlockingReadOnThisThread on_loop_thread;
    if (on_loop_thread.completed_any())
      if (auto ready = json_try_next_chunk(*state)) return chunk_to_python(std::move(*ready));
    return run_operation<Mode::Blocking>(read_next(state), &pending_chunk_to_python);
  });
}

PyObject* async_next_chunk(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [self]() -> PyObject* {
    auto& state = StreamInstance::of(self);
    // The loop first: without one, asyncio's error is raised and no chunk is taken.
    PyRef loop = running_loop();
    if (!loop) return nullptr;
    if (auto ready = json_try_next_chunk(*state)) return future_already_done(loop.get(), chunk_to_python(std::move(*ready)));
    // Started at once: the read takes its turn now, ahead of any read made after this call returns.
    return run_operation<Mode::Awaitable, Start::Now>(read_next(state), &pending_chunk_to_python);
  });
}

PyMethodDef methods[] = {
    {"next", next_chunk, METH_NOARGS,
     "next($self)\n--\n\n"
     "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
     "shared runtime with the GIL released, exactly as `chat_completions` does."},
    {"async_next", async_next_chunk, METH_NOARGS, "async_next($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* class_doc =
    "A handle over one streamed reply. The iteration protocol is Python's —\n"
    "`_client.py` wraps this in `__next__` and `__anext__` — so the sync and\n"
    "async clients each get the idiom they already use for whole replies.";

}  // namespace

PyObject* make_chat_stream_type() {
  return create_class_type({
      .name = "builtins.ChatStream",
      .basicsize = sizeof(StreamInstance),
      .doc = class_doc,
      .methods = methods,
      .dealloc = StreamInstance::dealloc,
      .construct = nullptr,  // only the library makes streams
  });
}

PyObject* new_chat_stream_object(std::shared_ptr<ChatStreamState> state) {
  PyObject* type = types().chat_stream;
  return StreamInstance::create(reinterpret_cast<PyTypeObject*>(type), std::move(state));
}

}  // namespace norvane::python
