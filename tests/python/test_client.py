"""Client: the shape of the two classes, construction, blocking whole replies and the argument checks."""
import gc
import json
import threading
import weakref

import pytest

import _norvane
from support.chat import MODEL, PATH, ROSTER, json_reply, native_error, reply_body, request, wait_for


# -- the classes' shape --------------------------------------------------------------------------------------

CHAT_COMPLETIONS_DOC = (
    "Blocks on the shared runtime with the GIL released — no\n"
    "`asyncio.run` involved, so this works inside notebooks and scripts\n"
    "alike and reuses pooled connections across calls."
)
CHAT_COMPLETIONS_STREAM_DOC = (
    "Opens a stream, blocking — the sync client's half, mirroring\n[`Client::chat_completions`]."
)
CHAT_STREAM_DOC = (
    "A handle over one streamed reply. The iteration protocol is Python's —\n"
    "`_client.py` wraps this in `__next__` and `__anext__` — so the sync and\n"
    "async clients each get the idiom they already use for whole replies."
)
NEXT_DOC = (
    "The next chunk as JSON, or `None` once the stream ends. Blocks on the\n"
    "shared runtime with the GIL released, exactly as `chat_completions` does."
)


ASYNC_STREAM_DOC_START = (
    "...and the async client's, which needs its own rather than awaiting the\none above.\n\n"
    "Opening a stream is short but not instant — it is a POST whose headers\nthe provider may sit on."
)
ASYNC_STREAM_DOC_END = (
    "for that whole time, and the event loop is that thread: every other\n"
    "task, timer, and callback stops until the response line arrives. The\n"
    "GIL being released does not help, because it is the LOOP that is\n"
    "blocked, not the interpreter."
)

Client, ChatStream = _norvane.Client, _norvane.ChatStream

SHAPE = [
    ("Client module", lambda: Client.__module__, "builtins"),
    ("ChatStream module", lambda: ChatStream.__module__, "builtins"),
    ("bases", lambda: (Client.__bases__, ChatStream.__bases__), ((object,), (object,))),
    ("Client signature", lambda: Client.__text_signature__, "(config_json)"),
    # The docstring slot holds the text signature alone, which leaves an empty docstring.
    ("Client doc", lambda: Client.__doc__, ""),
    ("ChatStream doc", lambda: ChatStream.__doc__, CHAT_STREAM_DOC),
    ("ChatStream signature", lambda: ChatStream.__text_signature__, None),
    ("chat_completions", lambda: (Client.chat_completions.__text_signature__, Client.chat_completions.__doc__),
     ("($self, request_json)", CHAT_COMPLETIONS_DOC)),
    ("chat_completions_stream",
     lambda: (Client.chat_completions_stream.__text_signature__, Client.chat_completions_stream.__doc__),
     ("($self, request_json)", CHAT_COMPLETIONS_STREAM_DOC)),
    ("async_chat_completions",
     lambda: (Client.async_chat_completions.__text_signature__, Client.async_chat_completions.__doc__),
     ("($self, request_json)", None)),
    ("async_chat_completions_stream",
     lambda: (Client.async_chat_completions_stream.__text_signature__,
              Client.async_chat_completions_stream.__doc__.startswith(ASYNC_STREAM_DOC_START),
              Client.async_chat_completions_stream.__doc__.endswith(ASYNC_STREAM_DOC_END)),
     ("($self, request_json)", True, True)),
    ("next", lambda: (ChatStream.next.__text_signature__, ChatStream.next.__doc__), ("($self)", NEXT_DOC)),
    ("async_next", lambda: (ChatStream.async_next.__text_signature__, ChatStream.async_next.__doc__),
     ("($self)", None)),
    # No special methods of their own: iteration, repr and comparison come from object or from a wrapper.
    ("Client members", lambda: sorted(vars(Client)),
     sorted(["__new__", "__doc__", "__module__", "chat_completions", "async_chat_completions",
             "chat_completions_stream", "async_chat_completions_stream"])),
    ("ChatStream members", lambda: sorted(vars(ChatStream)), sorted(["__doc__", "__module__", "next", "async_next"])),
]


@pytest.mark.parametrize("actual, expected", [s[1:] for s in SHAPE], ids=[s[0] for s in SHAPE])
def test_class_shape(actual, expected):
    assert actual() == expected


def test_client_instances_refuse_subclassing_attributes_and_weak_references(client):
    with pytest.raises(TypeError):
        class Sub(_norvane.Client):  # noqa: F841
            pass
    with pytest.raises(TypeError):
        class SubStream(_norvane.ChatStream):  # noqa: F841
            pass
    with pytest.raises(AttributeError):
        client.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(client)
    assert not gc.is_tracked(client)


def test_chat_stream_cannot_be_made_from_python():
    for args in [(), (1,)]:
        with pytest.raises(TypeError):
            _norvane.ChatStream(*args)


# -- construction --------------------------------------------------------------------------------------------

def test_empty_configuration_builds_over_the_builtin_roster(monkeypatch):
    monkeypatch.delenv("NORVANE_SPECS", raising=False)
    assert type(_norvane.Client("{}")) is _norvane.Client
    assert type(_norvane.Client(config_json="{}")) is _norvane.Client


@pytest.mark.parametrize("config, status, fragment", [
    ("not json", 400, "at line 1 column"),
    ('{"bogus": 1}', 400, "bogus"),
    ('{"specs_path": "/nonexistent/roster.yaml"}', None, "/nonexistent/roster.yaml"),
])
def test_configuration_failures_raise_the_error_record(config, status, fragment):
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        _norvane.Client(config)
    record = native_error(excinfo)
    assert set(record) == {"class", "status", "headers", "error"}
    if status is not None:
        assert record["status"] == status
    assert fragment in record["error"]["message"]


def test_roster_file_with_a_bad_base_url_is_refused(tmp_path):
    path = tmp_path / "roster.yaml"
    # A trailing slash would double up with the endpoint's own.
    path.write_text(ROSTER.format(url="http://127.0.0.1:1").replace("/v1\n", "/v1/\n"))
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        _norvane.Client(json.dumps({"specs_path": str(path)}))
    assert "ends with `/`" in native_error(excinfo)["error"]["message"]


# -- argument checks, one table for every entry that takes a text ----------------------------------------------

ENTRIES = [
    ("Client.__new__()", "config_json", lambda c, *a, **k: _norvane.Client(*a, **k)),
    ("Client.chat_completions()", "request_json", lambda c, *a, **k: c.chat_completions(*a, **k)),
    ("Client.chat_completions_stream()", "request_json", lambda c, *a, **k: c.chat_completions_stream(*a, **k)),
    ("Client.async_chat_completions()", "request_json", lambda c, *a, **k: c.async_chat_completions(*a, **k)),
    ("Client.async_chat_completions_stream()", "request_json",
     lambda c, *a, **k: c.async_chat_completions_stream(*a, **k)),
]

ARGUMENT_ERRORS = [
    # (args, kwargs builder from the parameter name, exception type, message template, note expected)
    ((), lambda p: {}, TypeError, "{f} missing 1 required positional argument: '{p}'", False),
    (("{}", "{}"), lambda p: {}, TypeError, "{f} takes 1 positional arguments but 2 were given", False),
    (("{}", "{}", "{}"), lambda p: {}, TypeError, "{f} takes 1 positional arguments but 3 were given", False),
    (("{}",), lambda p: {"extra": 1}, TypeError, "{f} got an unexpected keyword argument 'extra'", False),
    ((), lambda p: {"extra": 1, p: "{}"}, TypeError, "{f} got an unexpected keyword argument 'extra'", False),
    (("{}",), lambda p: {p: "{}"}, TypeError, "{f} got multiple values for argument '{p}'", False),
    ((1,), lambda p: {}, TypeError, "'int' object is not an instance of 'str'", True),
    ((b"{}",), lambda p: {}, TypeError, "'bytes' object is not an instance of 'str'", True),
    ((None,), lambda p: {}, TypeError, "'None' is not an instance of 'str'", True),
    ((), lambda p: {p: 1.5}, TypeError, "'float' object is not an instance of 'str'", True),
    (("\ud800",), lambda p: {}, UnicodeEncodeError, None, True),
]


@pytest.mark.parametrize("function, parameter, call", ENTRIES, ids=[e[0] for e in ENTRIES])
@pytest.mark.parametrize("args, kwargs, error, message, noted", ARGUMENT_ERRORS)
def test_argument_errors(client, fake, function, parameter, call, args, kwargs, error, message, noted):
    with pytest.raises(error) as excinfo:
        call(client, *args, **kwargs(parameter))
    assert type(excinfo.value) is error
    if message is not None:
        assert str(excinfo.value) == message.format(f=function, p=parameter)
    notes = getattr(excinfo.value, "__notes__", [])
    assert notes == ([f"while processing '{parameter}'"] if noted else [])
    assert fake.requests() == []


def test_str_subclasses_are_accepted(client, fake):
    class Text(str):
        pass

    fake.script(PATH, json_reply(reply_body("sub")))
    reply = json.loads(client.chat_completions(Text(request())))
    assert reply["choices"][0]["message"]["content"] == "sub"


# -- whole replies -------------------------------------------------------------------------------------------

def test_whole_reply_round_trip(client, fake):
    fake.script(PATH, json_reply(reply_body("héllo ✓")))
    text = client.chat_completions(request_json=request("ping ✓"))
    assert type(text) is str
    reply = json.loads(text)
    assert reply["choices"][0]["message"]["content"] == "héllo ✓"
    assert reply["model"] == MODEL  # the caller's model key, not the upstream's name
    [sent] = fake.requests()
    assert sent["method"] == "POST" and sent["path"] == PATH
    body = json.loads(sent["body"])
    assert body["model"] == "chat"
    assert body["messages"] == [{"role": "user", "content": "ping ✓"}]


@pytest.mark.parametrize("request_text, reply, status, code, message, sent", [
    (request(stream=True), None, 400, "invalid_request",
     "invalid input: stream: true asks for chunks; call chat_completions_stream", 0),
    # Where the request text stops being JSON.
    ("{", None, 400, "invalid_request", "invalid input: EOF while parsing an object at line 1 column 1", 0),
    (json.dumps({"model": "nobody/none", "messages": []}), None, 400, "invalid_request",
     "invalid model string 'nobody/none': no registered model spec", 0),
    # The upstream's own error: its message, and its code (it gave none).
    (request(), json_reply(json.dumps({"error": {"message": "bad thing", "type": "invalid_request_error"}}),
                           status=400), 400, None, "fake returned HTTP 400: bad thing", 1),
    # A reply that is JSON but not a chat completion, named as the provider's.
    (request(), json_reply("[1, 2]"), 502, "decode_error",
     "could not decode fake response: invalid type: sequence, expected struct CreateChatCompletionResponse"
     " at line 1 column 1", 1),
])
def test_whole_reply_failures(client, fake, request_text, reply, status, code, message, sent):
    if reply is not None:
        fake.script(PATH, reply)
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request_text)
    record = native_error(excinfo)
    assert record["status"] == status
    assert record["error"]["code"] == code
    assert record["error"]["message"] == message
    assert len(fake.requests()) == sent


def test_network_failure_has_no_status(tmp_path):
    # A port nothing listens on: bind one, note it, close it.
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    path = tmp_path / "roster.yaml"
    path.write_text(ROSTER.format(url=f"http://127.0.0.1:{port}"))
    client = _norvane.Client(json.dumps({"specs_path": str(path)}))
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert record["status"] is None
    assert record["error"]["code"] == "connection_error"


def test_client_stays_usable_after_failures(client, fake):
    with pytest.raises(_norvane.NorvaneNativeError):
        client.chat_completions(request(stream=True))
    fake.script(PATH, json_reply(reply_body("after")))
    assert json.loads(client.chat_completions(request()))["choices"][0]["message"]["content"] == "after"


def test_two_threads_wait_on_one_client_at_once(client, fake):
    # Both replies are held back at the provider; the main thread sees both requests arrive while the two
    # callers are still blocked, which needs the GIL released by each of them.
    fake.script(PATH, json_reply(reply_body("a"), head_delay=2.0), json_reply(reply_body("b"), head_delay=2.0))
    results = []

    def call():
        results.append(json.loads(client.chat_completions(request()))["choices"][0]["message"]["content"])

    threads = [threading.Thread(target=call) for _ in range(2)]
    for t in threads:
        t.start()
    wait_for(lambda: len(fake.requests()) == 2)
    assert [r["outcome"] for r in fake.requests()] == ["pending", "pending"]
    for t in threads:
        t.join()
    assert sorted(results) == ["a", "b"]
