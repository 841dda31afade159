"""ChatStream through the blocking calls: chunks, the end, failures, concurrent readers and discarding."""
import gc
import json
import threading
import weakref

import pytest

import _norvane
from support.chat import MODEL, PATH, json_reply, native_error, request, sse_reply, stream_request


def contents(stream):
    """Every chunk's content up to the end of the stream."""
    out = []
    while (text := stream.next()) is not None:
        out.append(json.loads(text)["choices"][0]["delta"]["content"])
    return out


def test_stream_yields_its_chunks_then_none_for_good(client, fake):
    fake.script(PATH, sse_reply("Hel", "lo ✓"))
    stream = client.chat_completions_stream(request_json=stream_request())
    assert type(stream) is _norvane.ChatStream
    for misuse, error in [(lambda: stream.next(1), TypeError), (lambda: stream.async_next(1), TypeError),
                          (lambda: weakref.ref(stream), TypeError), (lambda: setattr(stream, "x", 1), AttributeError)]:
        with pytest.raises(error):
            misuse()
    first = stream.next()
    assert type(first) is str
    first = json.loads(first)
    assert first["model"] == MODEL
    assert first["choices"][0]["delta"]["content"] == "Hel"
    assert contents(stream) == ["lo ✓"]
    assert [stream.next(), stream.next()] == [None, None]
    [sent] = fake.requests()
    assert json.loads(sent["body"])["stream"] is True


def test_stream_outlives_its_client(fake, roster):
    fake.reset()
    fake.script(PATH, sse_reply("a", "b", "c"))
    client = _norvane.Client(json.dumps({"specs_path": roster}))
    stream = client.chat_completions_stream(stream_request())
    del client
    gc.collect()
    assert contents(stream) == ["a", "b", "c"]


@pytest.mark.parametrize("request_text, reply, kind, message", [
    (request(), None, ("bad_request", 400, "invalid_request_error", "invalid_request"),
     "invalid input: a streamed request must carry stream: true"),
    # The upstream's own error: its message, and its code (it gave none).
    (stream_request(), json_reply(json.dumps({"error": {"message": "nope"}}), status=400),
     ("bad_request", 400, "invalid_request_error", None), "fake returned HTTP 400: nope"),
])
def test_opening_failures_are_raised_by_the_opening_call(client, fake, request_text, reply, kind, message):
    if reply is not None:
        fake.script(PATH, reply)
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions_stream(request_text)
    record = native_error(excinfo)
    assert (record["class"], record["status"], record["error"]["type"], record["error"]["code"]) == kind
    assert record["error"]["message"] == message
    assert len(fake.requests()) == (1 if reply else 0)


@pytest.mark.parametrize("reply, before, kind", [
    # The serving candidate's first event does not decode: the opening succeeds, the first read reports it.
    ({"sse": ["this is not json"]}, [], ("internal_server", 502, "api_error", "decode_error")),
    # The connection breaks in the middle of the stream.
    (sse_reply("a", done=False, pieces=[{"close": True}]), ["a"],
     ("api_connection", None, "api_connection_error", "connection_error")),
    # The body ends cleanly, but before the stream's end marker.
    (sse_reply("a", done=False), ["a"], ("internal_server", 502, "api_error", "stream_truncated")),
])
def test_failures_while_reading_are_raised_once_then_the_stream_is_over(client, fake, reply, before, kind):
    fake.script(PATH, reply)
    stream = client.chat_completions_stream(stream_request())
    got = []
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        while True:
            got.append(json.loads(stream.next())["choices"][0]["delta"]["content"])
    assert got == before
    record = native_error(excinfo)
    assert set(record) == {"class", "status", "headers", "error"}
    assert (record["class"], record["status"], record["error"]["type"], record["error"]["code"]) == kind
    # The message names the provider that failed.
    assert "fake" in record["error"]["message"]
    assert [stream.next(), stream.next()] == [None, None]


def test_two_threads_draining_one_stream_get_disjoint_chunks(client, fake):
    expected = [f"c{i}" for i in range(40)]
    fake.script(PATH, sse_reply(*expected))
    stream = client.chat_completions_stream(stream_request())
    seen = {0: [], 1: []}
    ends = []

    def drain(me):
        seen[me].extend(contents(stream))
        ends.append(stream.next())

    threads = [threading.Thread(target=drain, args=(i,)) for i in seen]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not set(seen[0]) & set(seen[1])
    assert sorted(seen[0] + seen[1], key=lambda c: int(c[1:])) == expected
    # Each thread's reads were served in stream order, one at a time.
    for mine in seen.values():
        assert mine == sorted(mine, key=lambda c: int(c[1:]))
    assert ends == [None, None]


def test_discarding_a_stream_midway_closes_the_upstream_connection(client, fake):
    fake.script(PATH, sse_reply("a", "b", done=False, pieces=[{"stall": True}]))
    stream = client.chat_completions_stream(stream_request())
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "a"
    del stream
    gc.collect()
    assert fake.wait_outcome(0) == "client_closed"
