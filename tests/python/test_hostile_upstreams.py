"""Upstreams that misbehave, end to end: keys echoed into error bodies, events and replies too large to hold,
bursts that would leave connections behind, cancellations, and when the runtime's threads start."""
import asyncio
import gc
import json
import os
import subprocess
import sys

import pytest

import _norvane
from support.chat import PATH, ROSTER, json_reply, native_error, reply_body, request, sse_reply, stream_request, wait_for
from support.fake_provider import FakeProvider

# The limits a reply is read under and the idle connections a client keeps (src/base/limits.hpp).
MAX_EVENT_BYTES = 32 << 20
MAX_REPLY_BYTES = 128 << 20
MAX_IDLE_CONNECTIONS = 256


async def until(condition, what, timeout=20.0):
    """Lets the loop run until `condition` holds; a generous bound, not a timing assertion. `what()` describes
    the state when it does not."""
    deadline = asyncio.get_running_loop().time() + timeout
    await asyncio.sleep(0)
    while not condition():
        if asyncio.get_running_loop().time() > deadline:
            raise AssertionError(f"not reached within {timeout}s: {what()}")
        await asyncio.sleep(0.01)


async def settled(measure, quiet=0.3, timeout=20.0):
    """Lets the loop run until `measure()` has stayed the same for `quiet` seconds."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + timeout
    value, since = measure(), loop.time()
    while loop.time() - since < quiet:
        if loop.time() > deadline:
            raise AssertionError(f"still changing after {timeout}s: {value}")
        await asyncio.sleep(0.01)
        if (now := measure()) != value:
            value, since = now, loop.time()


def subprocess_env():
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}


# -- a key the upstream echoes back ---------------------------------------------------------------------------

OPENAI_KEY = "sk-test-7f3Kq9ZrW2xVb8Lm"
ANTHROPIC_KEY = "sk-ant-test-Jd4Ty6Pq1Nc0Hs5E"

# (provider, model, upstream path, the header that carries the key, its value as sent)
PROTOCOLS = [
    ("openai", "openai/gpt-4.1", "/v1/chat/completions", "authorization", "Bearer " + OPENAI_KEY),
    ("anthropic", "anthropic/claude-haiku-4-5", "/v1/messages", "x-api-key", ANTHROPIC_KEY),
]


def echoing_body(form, header):
    """An error body quoting the request's `header` back: inside error.message, or as the whole plain text."""
    quoted = 'bad key: {"%s": "{{header:%s}}"} (check the dashboard)' % (header, header)
    if form == "json":
        return json.dumps({"type": "error", "error": {"type": "authentication_error", "message": quoted}}), "application/json"
    return quoted, "text/plain"


@pytest.fixture
def keyed_client(fake, monkeypatch):
    """A client over the built-in roster whose openai and anthropic providers point at the fake, with keys."""
    monkeypatch.delenv("NORVANE_SPECS", raising=False)
    fake.reset()
    base = fake.url + "/v1"
    return _norvane.Client(json.dumps({"providers": {
        "openai": {"api_key": OPENAI_KEY, "base_url": base},
        "anthropic": {"api_key": ANTHROPIC_KEY, "base_url": base},
    }}))


@pytest.mark.parametrize("call", ["chat_completions", "chat_completions_stream"])
@pytest.mark.parametrize("status", [401, 500])
@pytest.mark.parametrize("form", ["json", "text"])
@pytest.mark.parametrize("provider, model, path, header, sent", PROTOCOLS, ids=[p[0] for p in PROTOCOLS])
def test_a_key_echoed_in_an_error_body_never_reaches_the_error_text(
        keyed_client, fake, provider, model, path, header, sent, form, status, call):
    body, content_type = echoing_body(form, header)
    fake.script(path, {"status": status, "headers": [["content-type", content_type]], "body": body, "echo": True})
    text = json.dumps({"model": model, "messages": [{"role": "user", "content": "hi"}], "max_tokens": 16,
                       "stream": call == "chat_completions_stream"})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        getattr(keyed_client, call)(text)
    # The upstream did get the key, and quoted it back.
    [received] = fake.requests()
    assert received["path"] == path
    assert [v for n, v in received["headers"] if n.lower() == header] == [sent]
    secret = OPENAI_KEY if provider == "openai" else ANTHROPIC_KEY
    assert secret not in str(excinfo.value)
    quoted = 'bad key: {"%s": "%s"} (check the dashboard)' % (header, sent.replace(secret, "[REDACTED]"))
    assert native_error(excinfo)["error"]["message"] == f"{provider} returned HTTP {status}: {quoted}"


# -- what one reply may make the client hold ------------------------------------------------------------------

def test_a_stream_event_over_the_limit_fails_the_stream_and_closes_its_connection(client, fake):
    # A line a byte over the limit and a little more, then the upstream holds the connection open.
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"text": "data: "}, {"fill": MAX_EVENT_BYTES + 1 - 6},
                                                         {"sleep": 0.05}, {"text": "more"}, {"stall": True}]))
    stream = client.chat_completions_stream(stream_request())
    assert json.loads(stream.next())["choices"][0]["delta"]["content"] == "a"
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        stream.next()
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    assert record["error"]["message"] == (
        f"could not decode fake response: an event of the stream is larger than the limit of {MAX_EVENT_BYTES} bytes")
    # Closed by the client once the failure is known, while the caller still holds the stream.
    assert fake.wait_outcome(0, timeout=20) == "client_closed"
    assert stream.next() is None


def test_a_whole_reply_over_the_limit_fails_and_closes_its_connection(client, fake):
    # A byte over the limit, then the upstream holds the connection open: the client must close it.
    fake.script(PATH, {"headers": [["content-type", "application/json"]],
                       "pieces": [{"fill": MAX_REPLY_BYTES + 1}, {"stall": True}]})
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        client.chat_completions(request())
    record = native_error(excinfo)
    assert (record["status"], record["error"]["code"]) == (502, "decode_error")
    assert record["error"]["message"] == (
        f"could not decode fake response: the body is larger than the limit of {MAX_REPLY_BYTES} bytes")
    assert fake.wait_outcome(0, timeout=20) == "client_closed"


# -- connections a client keeps, and lets go of -----------------------------------------------------------------

@pytest.fixture(scope="module")
def crowd(tmp_path_factory):
    """A fake provider of this module's own, whose connection counts no other test touches, with a backlog
    for a few hundred connections at once; and a roster over it."""
    with FakeProvider(backlog=1024) as provider:
        path = tmp_path_factory.mktemp("crowd") / "roster.yaml"
        path.write_text(ROSTER.format(url=provider.url))
        provider.roster = str(path)
        yield provider


def crowd_client(crowd):
    crowd.reset()
    return _norvane.Client(json.dumps({"specs_path": crowd.roster}))


@pytest.mark.asyncio
async def test_after_a_burst_the_client_keeps_only_its_idle_connection_cap(crowd):
    burst = 400
    client = crowd_client(crowd)
    accepted = crowd.accepted_connections()
    # Each reply is held back a moment, so that the calls overlap and each needs a connection of its own.
    crowd.script(PATH, json_reply(reply_body("ok"), head_delay=0.5, repeat=burst))
    replies = await asyncio.gather(*(client.async_chat_completions(request()) for _ in range(burst)))
    assert all(json.loads(r)["choices"][0]["message"]["content"] == "ok" for r in replies)
    assert crowd.accepted_connections() - accepted > MAX_IDLE_CONNECTIONS, "the calls did not overlap"
    await until(lambda: crowd.open_connections() <= MAX_IDLE_CONNECTIONS,
                lambda: f"{crowd.open_connections()} connections still open")
    kept = crowd.open_connections()
    # What is kept is still used: a later call goes over a pooled connection instead of a new one.
    accepted = crowd.accepted_connections()
    crowd.script(PATH, json_reply(reply_body("again")))
    assert json.loads(await client.async_chat_completions(request()))["choices"][0]["message"]["content"] == "again"
    assert crowd.accepted_connections() == accepted
    assert 1 <= kept <= MAX_IDLE_CONNECTIONS
    # Dropping the client closes the rest.
    del client
    gc.collect()
    await until(lambda: crowd.open_connections() == 0, lambda: f"{crowd.open_connections()} connections still open")


@pytest.mark.asyncio
@pytest.mark.parametrize("arrived_first", [0, 50], ids=["cancelled-at-once", "cancelled-once-50-arrived"])
async def test_cancelled_calls_close_their_connections_and_send_nothing_more(crowd, arrived_first):
    calls = 300
    client = crowd_client(crowd)
    # The upstream holds every reply far longer than the test waits: only the client can close these.
    crowd.script(PATH, json_reply(reply_body("held"), head_delay=120, repeat=-1))
    futures = [client.async_chat_completions(request()) for _ in range(calls)]
    await until(lambda: len(crowd.requests()) >= arrived_first, lambda: f"{len(crowd.requests())} requests arrived")
    for future in futures:
        future.cancel()
    outcomes = await asyncio.gather(*futures, return_exceptions=True)
    assert all(isinstance(o, asyncio.CancelledError) for o in outcomes)
    await until(lambda: crowd.open_connections() == 0, lambda: f"{crowd.open_connections()} connections still open")
    # The fake records a request sent just before its connection closed a moment later: let it settle first.
    await settled(lambda: len(crowd.requests()))
    # Every connection is closed; none opens and no request arrives after that.
    requests, accepted = len(crowd.requests()), crowd.accepted_connections()
    await asyncio.sleep(0.5)
    assert (len(crowd.requests()), crowd.accepted_connections()) == (requests, accepted)
    assert requests <= calls
    assert all(r["outcome"] == "client_closed" for r in crowd.requests())
    # The client is still whole.
    crowd.reset()
    crowd.script(PATH, json_reply(reply_body("after")))
    assert json.loads(await client.async_chat_completions(request()))["choices"][0]["message"]["content"] == "after"


@pytest.mark.asyncio
async def test_cancelling_the_task_reading_a_stream_closes_its_connection(client, fake):
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"stall": True}]))
    first = asyncio.get_running_loop().create_future()

    async def consume():
        stream = await client.async_chat_completions_stream(stream_request())
        while (text := await stream.async_next()) is not None:
            if not first.done():
                first.set_result(text)

    task = asyncio.create_task(consume())
    assert json.loads(await first)["choices"][0]["delta"]["content"] == "a"
    await asyncio.sleep(0.05)  # the next read is now waiting on the stalled upstream
    task.cancel()
    await asyncio.wait([task])
    assert task.cancelled()
    del task
    gc.collect()
    assert await asyncio.to_thread(fake.wait_outcome, 0, 20) == "client_closed"


# -- when the runtime starts ------------------------------------------------------------------------------------

THREAD_COUNTS = """
import json, os, sys
import _norvane

def threads():
    return len(os.listdir("/proc/self/task"))

counts = [threads()]
clients = [_norvane.Client("{}"), _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))]
counts.append(threads())
if sys.argv[3] == "stream":
    stream = clients[1].chat_completions_stream(sys.argv[2])
else:
    clients[1].chat_completions(sys.argv[2])
counts.append(threads())
print(*counts)
"""


@pytest.mark.parametrize("first_call", ["whole", "stream"])
def test_the_runtime_starts_at_the_first_call_not_with_the_client(fake, roster, first_call):
    fake.reset()
    if first_call == "stream":
        fake.script(PATH, sse_reply("a"))
        text = stream_request()
    else:
        fake.script(PATH, json_reply(reply_body("ok")))
        text = request()
    result = subprocess.run([sys.executable, "-c", THREAD_COUNTS, roster, text, first_call],
                            capture_output=True, text=True, timeout=60, env=subprocess_env())
    assert result.returncode == 0, result.stderr
    after_import, after_clients, after_call = map(int, result.stdout.split())
    assert after_clients == after_import, "building a client started threads"
    assert after_call > after_clients, "the first call ran without the runtime's threads"
    assert len(fake.requests()) == 1
