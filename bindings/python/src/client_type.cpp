#include "client_type.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "args.hpp"
#include "call.hpp"
#include "chat_stream.hpp"
#include "class_type.hpp"
#include "core/client.hpp"
#include "errors/error.hpp"
#include "fault.hpp"
#include "gil.hpp"

namespace norvane::python {
namespace {

using CoreClient = std::shared_ptr<const norvane::Client>;
using ClientInstance = Instance<CoreClient>;

PyObject* reply_to_python(JsonOutcome<std::string>&& outcome) {
  return outcome_to_python(std::move(outcome), [](std::string&& reply) { return text_to_python(reply); });
}

PyObject* stream_to_python(JsonOutcome<std::shared_ptr<ChatStreamState>>&& outcome) {
  return outcome_to_python(std::move(outcome), [](std::shared_ptr<ChatStreamState>&& state) {
    return new_chat_stream_object(std::move(state));
  });
}

constexpr Parameter new_parameter{"Client.__new__()", "config_json"};
constexpr Parameter chat_completions_parameter{"Client.chat_completions()", "request_json"};
constexpr Parameter async_chat_completions_parameter{"Client.async_chat_completions()", "request_json"};
constexpr Parameter chat_completions_stream_parameter{"Client.chat_completions_stream()", "request_json"};
constexpr Parameter async_chat_completions_stream_parameter{"Client.async_chat_completions_stream()",
                                                            "request_json"};

// The native build runs with the GIL released: it touches nothing of Python, and reading a large trust file the
// first time can take seconds. It reads the environment as the ssl module's loading of verify locations does,
// without the GIL.
PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<std::string> config = str_argument(new_parameter, args, kwargs);
    if (!config) return nullptr;
    Result<CoreClient> built = without_gil([&] { return parse_client_config(*config); });
    config.reset();
    if (!built.ok()) {
      PendingError(openai_error_json(built.error())).raise();
      return nullptr;
    }
    return ClientInstance::create(type, std::move(built).value());
  });
}

// One request method: the request text, then the operation on a further reference to the core client, so a
// call in flight keeps the client alive whatever happens to the Python object.
template <const Parameter& P, auto Operation, auto Convert, Mode M>
PyObject* request_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    std::optional<std::string> request = str_argument(P, args, nargs, kwnames);
    if (!request) return nullptr;
    // Made now and run once, maybe later (an awaitable call starts on its loop's next step), so it owns the
    // request text.
    auto make = [client = ClientInstance::of(self),
                 request = std::move(*request)](runtime::AbandonFlag abandoned) mutable {
      return Operation(std::move(client), std::move(request), std::move(abandoned));
    };
    return run_operation<M>(std::move(make), Convert);
  });
}

template <const Parameter& P, auto Operation, auto Convert, Mode M>
PyCFunction method_entry() {
  // METH_FASTCALL | METH_KEYWORDS entries are stored under the generic function pointer type.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&request_method<P, Operation, Convert, M>));
}

constexpr int fastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef methods[] = {
    {"chat_completions",
     method_entry<chat_completions_parameter, &json_chat_completions, &reply_to_python, Mode::Blocking>(), fastcall,
     "chat_completions($self, request_json)\n--\n\n"
     "Blocks on the shared runtime with the GIL released — no\n"
     "`asyncio.run` involved, so this works inside notebooks and scripts\n"
     "alike and reuses pooled connections across calls."},
    {"async_chat_completions",
     method_entry<async_chat_completions_parameter, &json_chat_completions, &reply_to_python, Mode::Awaitable>(),
     fastcall, "async_chat_completions($self, request_json)\n--\n\n"},
    {"chat_completions_stream",
     method_entry<chat_completions_stream_parameter, &json_open_stream, &stream_to_python, Mode::Blocking>(),
     fastcall,
     "chat_completions_stream($self, request_json)\n--\n\n"
     "Opens a stream, blocking — the sync client's half, mirroring\n"
     "[`Client::chat_completions`]."},
    {"async_chat_completions_stream",
     method_entry<async_chat_completions_stream_parameter, &json_open_stream, &stream_to_python,
                  Mode::Awaitable>(),
     fastcall,
     "async_chat_completions_stream($self, request_json)\n--\n\n"
     "...and the async client's, which needs its own rather than awaiting the\n"
     "one above.\n"
     "\n"
     "Opening a stream is short but not instant — it is a POST whose headers\n"
     "the provider may sit on. Blocking on the runtime inside a coroutine holds the thread\n"
     "for that whole time, and the event loop is that thread: every other\n"
     "task, timer, and callback stops until the response line arrives. The\n"
     "GIL being released does not help, because it is the LOOP that is\n"
     "blocked, not the interpreter."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyObject* make_client_type() {
  return create_class_type({
      .name = "builtins.Client",
      .basicsize = sizeof(ClientInstance),
      .doc = "Client(config_json)\n--\n\n",
      .methods = methods,
      .dealloc = ClientInstance::dealloc,
      .construct = client_new,
  });
}

}  // namespace norvane::python
