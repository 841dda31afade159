#include "chat_stream.hpp"

#include <optional>
#include <string>
#include <utility>

#include "call.hpp"
#include "class_type.hpp"
#include "fault.hpp"
#include "json_entry.hpp"
#include "process_wide.hpp"

namespace norvane::python {
namespace {

using StreamInstance = Instance<std::shared_ptr<ChatStreamState>>;

ProcessWide chat_stream_type_value;

PyObject* chunk_to_python(JsonOutcome<std::optional<std::string>>&& outcome) {
  return outcome_to_python(std::move(outcome), [](std::optional<std::string>&& chunk) -> PyObject* {
    if (!chunk) Py_RETURN_NONE;
    return text_to_python(*chunk);
  });
}

// The read holds its own reference to the state, so the stream stays open while it runs even if the Python
// object goes away.
template <Mode M>
PyObject* read_chunk(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr,
                            [self] { return run_operation<M>(json_next_chunk(StreamInstance::of(self)), &chunk_to_python); });
}

PyMethodDef methods[] = {
    {"next", read_chunk<Mode::Blocking>, METH_NOARGS,
     "next($self)\n--\n\n"
     "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
     "shared runtime with the GIL released, exactly as `chat_completions` does."},
    {"async_next", read_chunk<Mode::Awaitable>, METH_NOARGS, "async_next($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char* class_doc =
    "A handle over one streamed reply. The iteration protocol is Python's —\n"
    "`_client.py` wraps this in `__next__` and `__anext__` — so the sync and\n"
    "async clients each get the idiom they already use for whole replies.";

}  // namespace

PyObject* chat_stream_type() {
  return chat_stream_type_value.get([] {
    return create_class_type({
        .name = "builtins.ChatStream",
        .basicsize = sizeof(StreamInstance),
        .doc = class_doc,
        .methods = methods,
        .dealloc = StreamInstance::dealloc,
        .construct = nullptr,  // only the library makes streams
    });
  });
}

PyObject* new_chat_stream_object(std::shared_ptr<ChatStreamState> state) {
  PyObject* type = chat_stream_type();
  if (!type) return nullptr;
  return StreamInstance::create(reinterpret_cast<PyTypeObject*>(type), std::move(state));
}

}  // namespace norvane::python
