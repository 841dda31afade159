"""The awaitable calls: futures on the running loop, results and failures, cancellation, dropped futures."""
import asyncio
import concurrent.futures
import contextvars
import gc
import os
import json
import subprocess
import sys
import threading
import time

import pytest

import _norvane
from support.chat import (
    MODEL, PATH, chunk, json_reply, native_error, paced, reply_body, request, sse_reply, stream_request, wait_for)


@pytest.fixture
def unraisable(monkeypatch):
    """What native code reported through sys.unraisablehook (and would have printed)."""
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: seen.append(report.exc_value))
    return seen


def content(text, key="message"):
    return json.loads(text)["choices"][0][key]["content"]


async def until(condition):
    """Lets the loop run (at least one step, so tasks just created start) until `condition` holds."""
    await asyncio.sleep(0)
    while not condition():
        await asyncio.sleep(0.01)


# -- without a running loop --------------------------------------------------------------------------------

@pytest.mark.parametrize("start", [
    lambda client, stream: client.async_chat_completions(request()),
    lambda client, stream: client.async_chat_completions_stream(stream_request()),
    lambda client, stream: stream.async_next(),
], ids=["async_chat_completions", "async_chat_completions_stream", "async_next"])
def test_without_a_running_loop_asyncio_refuses_and_nothing_is_sent(client, fake, start):
    fake.script(PATH, sse_reply("a", "b"))
    stream = client.chat_completions_stream(stream_request())
    with pytest.raises(RuntimeError, match="no running event loop"):
        start(client, stream)
    # Nothing was started: the stream still begins at its first chunk, and one more whole call is the only
    # request after the opening one.
    assert content(stream.next(), "delta") == "a"
    fake.script(PATH, json_reply(reply_body("x")))
    client.chat_completions(request())
    assert len(fake.requests()) == 2


# -- results and failures ----------------------------------------------------------------------------------

@pytest.mark.asyncio
async def test_awaited_reply_matches_the_blocking_one(client, fake):
    fake.script(PATH, json_reply(reply_body("same ✓")), json_reply(reply_body("same ✓")))
    future = client.async_chat_completions(request_json=request())
    assert type(future) is _norvane.AbandoningFuture  # asyncio's own loop makes plain futures
    assert isinstance(future, asyncio.Future)
    assert future.get_loop() is asyncio.get_running_loop()
    awaited = await future
    assert type(awaited) is str
    assert json.loads(awaited) == json.loads(client.chat_completions(request()))
    assert json.loads(awaited)["model"] == MODEL


@pytest.mark.asyncio
@pytest.mark.parametrize("request_text, reply", [
    (request(stream=True), None),
    (request(), json_reply(json.dumps({"error": {"message": "bad thing"}}), status=400)),
])
async def test_awaited_failures_match_the_blocking_ones(client, fake, request_text, reply):
    if reply:
        fake.script(PATH, reply, reply)
    with pytest.raises(_norvane.NorvaneNativeError) as awaited:
        await client.async_chat_completions(request_text)
    with pytest.raises(_norvane.NorvaneNativeError) as blocking:
        client.chat_completions(request_text)
    assert native_error(awaited) == native_error(blocking)


@pytest.mark.asyncio
async def test_async_stream_yields_its_chunks_then_none_for_good(client, fake):
    fake.script(PATH, sse_reply("Hel", "lo"))
    stream = await client.async_chat_completions_stream(stream_request())
    assert type(stream) is _norvane.ChatStream
    got = []
    while (text := await stream.async_next()) is not None:
        assert json.loads(text)["model"] == MODEL
        got.append(content(text, "delta"))
    assert got == ["Hel", "lo"]
    assert [await stream.async_next(), await stream.async_next()] == [None, None]


@pytest.mark.asyncio
async def test_async_stream_opening_failure_is_the_futures_exception(client, fake):
    with pytest.raises(_norvane.NorvaneNativeError) as excinfo:
        await client.async_chat_completions_stream(request())
    assert "a streamed request must carry stream: true" in native_error(excinfo)["error"]["message"]


@pytest.mark.asyncio
async def test_gathered_reads_of_one_stream_get_different_chunks(client, fake):
    fake.script(PATH, sse_reply("a", "b", "c"))
    stream = await client.async_chat_completions_stream(stream_request())
    first = await asyncio.gather(stream.async_next(), stream.async_next())
    assert sorted(content(t, "delta") for t in first) == ["a", "b"]
    second = await asyncio.gather(stream.async_next(), stream.async_next())
    assert None in second
    assert [content(t, "delta") for t in second if t is not None] == ["c"]


@pytest.mark.asyncio
async def test_blocking_and_awaitable_reads_share_one_stream(client, fake):
    fake.script(PATH, sse_reply("a", "b", "c"))
    stream = await client.async_chat_completions_stream(stream_request())
    from_thread = await asyncio.to_thread(stream.next)
    awaited = await stream.async_next()
    assert [content(from_thread, "delta"), content(awaited, "delta")] == ["a", "b"]


def _within(seconds, function):
    """Runs `function` on a thread of its own and returns what it returned; fails if it has not returned within
    `seconds` (the thread is then left behind, stuck)."""
    outcome = {}

    def run():
        try:
            outcome["value"] = function()
        except BaseException as error:  # noqa: B036 - handed to the test's thread
            outcome["error"] = error

    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    thread.join(seconds)
    assert not thread.is_alive(), f"still running after {seconds} s"
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


def _blocking_read_on_the_loop_thread(client, where):
    """An awaitable read waits for "b" on a loop whose thread then reads the stream itself, blocking: after "b"
    arrived and was read for the future, or before. What each read got, and the end."""
    async def main():
        stream = await client.async_chat_completions_stream(stream_request())
        assert content(await stream.async_next(), "delta") == "a"
        waiting = stream.async_next()
        await asyncio.sleep(0)  # the awaitable read starts, first in line for "b"
        if where == "after_b":
            time.sleep(0.5)  # "b" arrives and is read for the future while the loop cannot take it
        blocking = stream.next()
        return content(blocking, "delta"), content(await waiting, "delta"), await stream.async_next()

    return asyncio.run(main())


@pytest.mark.parametrize("where", ["after_b", "before_b"])
def test_a_blocking_read_on_the_loop_thread_never_waits_for_that_loop(client, fake, where):
    # The awaitable read came first and read "b", but its loop's thread is in the blocking read when "b" is there.
    # After "b" arrived, the blocking read first completes the earlier read's future with "b" (the loop cannot),
    # then reads "c". Made before "b" arrived, it takes "b" over: "b" stays the stream's until the loop takes it,
    # and a loop whose thread waits in a blocking read cannot; the awaitable read reads "c" instead.
    fake.script(PATH, paced(["a", "b", "c"], 0.2))
    blocking, awaited, end = _within(20, lambda: _blocking_read_on_the_loop_thread(client, where))
    expected = ("b", "c") if where == "after_b" else ("c", "b")
    assert (awaited, blocking, end) == (*expected, None)


class _LoopOnAThread:
    """An event loop run on a thread of its own, driven from the test's thread."""

    def __init__(self):
        self.loop = asyncio.new_event_loop()
        self.thread = None

    def run(self):
        self.thread = threading.Thread(target=self.loop.run_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join()

    def close(self):
        """Stops the loop if it runs, and closes it."""
        if self.loop.is_running():
            self.stop()
        if not self.loop.is_closed():
            self.loop.close()

    def call(self, function):
        """What `function` returns, called on the loop's thread."""
        done = concurrent.futures.Future()
        self.loop.call_soon_threadsafe(lambda: done.set_result(function()))
        return done.result(timeout=10)

    def busy(self, seconds):
        """Keeps the loop busy for good with callbacks of `seconds` each, one after another: it runs, but any
        other callback waits for the one under way."""
        def again():
            time.sleep(seconds)
            self.loop.call_soon(again)
        self.loop.call_soon_threadsafe(again)

    def result(self, future):
        async def awaited():
            return await future
        return asyncio.run_coroutine_threadsafe(awaited(), self.loop).result(timeout=10)


# What the task's loop does from the moment its read is queued, first in line for "b", ahead of the thread's:
#   idle / busy: it runs, with nothing else to do or with callbacks of 2, 10 or 50 ms one after another;
#   stopped / closed: it stops (and is closed) before "b" arrives;
#   stops later: it runs when the thread's read comes, is held by one long callback as "b" arrives, and stops
#   at that callback's end without having run again, so it never takes "b".
# The task's read keeps its place while its loop runs, busy or not, and gives way at once to the thread's when the
# loop cannot take "b". A stopped loop's read gets the next chunk once the loop runs again; a closed loop's, none.
LOOP_ORDER = {
    "idle": ("b", "c"),
    "busy 2 ms": ("b", "c"),
    "busy 10 ms": ("b", "c"),
    "busy 50 ms": ("b", "c"),
    "stopped": ("c", "b"),
    "closed": (None, "b"),
    "stops later": ("c", "b"),
}


@pytest.mark.parametrize("state", LOOP_ORDER)
def test_a_task_and_a_thread_on_one_stream_are_served_in_the_order_they_asked(client, fake, state, unraisable):
    fake.script(PATH, paced(["a", "b", "c", "d"], 0.3))
    stream = client.chat_completions_stream(stream_request())
    assert content(stream.next(), "delta") == "a"
    task_loop = _LoopOnAThread()
    task_loop.run()
    try:
        if state.startswith("busy"):
            task_loop.busy(float(state.split()[1]) / 1000)
        future = task_loop.call(stream.async_next)  # the task's read, queued now
        if state in ("stopped", "closed"):
            task_loop.stop()
            if state == "closed":
                task_loop.loop.close()
        got = {}
        reader = threading.Thread(target=lambda: got.setdefault("thread", stream.next()), daemon=True)
        reader.start()
        if state == "stops later":
            time.sleep(0.1)  # the thread's read is queued while the loop runs
            task_loop.loop.call_soon_threadsafe(lambda: (time.sleep(0.5), task_loop.loop.stop()))  # "b" comes then
            task_loop.thread.join()
        reader.join(10)
        assert not reader.is_alive(), "the thread's read waited for a loop that does not run"
        if state in ("stopped", "stops later"):
            task_loop.run()
        by_task = None if state == "closed" else content(task_loop.result(future), "delta")
        assert (by_task, content(got["thread"], "delta")) == LOOP_ORDER[state]
        expected_rest = ["c", "d", None] if state == "closed" else ["d", None]
        rest = [text and content(text, "delta") for text in (stream.next() for _ in expected_rest)]
        assert rest == expected_rest, "a chunk was lost or repeated"
        assert future.done() != (state == "closed")
    finally:
        task_loop.close()


def test_awaitable_and_blocking_readers_racing_on_one_stream_share_it_exactly(client, fake):
    # A task and a thread read one stream to its end at once, the task's loop held now and then; every chunk
    # reaches exactly one of them, each in stream order.
    expected = [f"c{i}" for i in range(300)]
    fake.script(PATH, paced(expected, 0.001))

    async def main():
        stream = await client.async_chat_completions_stream(stream_request())
        by_thread, by_task = [], []

        def read_blocking():
            while (chunk_text := stream.next()) is not None:
                by_thread.append(content(chunk_text, "delta"))

        reader = threading.Thread(target=read_blocking)
        reader.start()
        while (chunk_text := await stream.async_next()) is not None:
            by_task.append(content(chunk_text, "delta"))
            if len(by_task) % 7 == 0:
                time.sleep(0.005)  # the loop held now and then, while the thread reads on
        await asyncio.to_thread(reader.join)
        return by_thread, by_task

    by_thread, by_task = _within(60, lambda: asyncio.run(main()))
    assert sorted(by_thread + by_task, key=expected.index) == expected
    assert by_thread == sorted(by_thread, key=expected.index) and by_task == sorted(by_task, key=expected.index)
    assert by_thread and by_task, "one reader got every chunk: the race proved nothing"


@pytest.mark.parametrize("start", [
    lambda client: client.async_chat_completions(request()),
    lambda client: client.async_chat_completions_stream(stream_request()),
], ids=["async_chat_completions", "async_chat_completions_stream"])
def test_calls_cancelled_before_their_loop_runs_again_send_nothing(client, fake, start):
    # Cancelled on the step that made them, before the loop ran again: none starts, so none connects or sends.
    fake.script(PATH, {**json_reply(reply_body("not wanted")), "repeat": -1})
    accepted = fake.accepted_connections()

    async def main():
        futures = [start(client) for _ in range(500)]
        for future in futures:
            future.cancel()
        await asyncio.sleep(0.5)  # room for anything on its way
        return futures

    futures = asyncio.run(main())
    assert all(future.cancelled() for future in futures)
    assert fake.requests() == [] and fake.accepted_connections() == accepted


def test_cancel_abandons_a_started_call_before_the_loop_runs_again(client, fake):
    # On a loop that makes plain asyncio futures, cancel() itself abandons the call: the upstream sees the
    # client go while the loop is still held in the step that cancelled.
    fake.script(PATH, json_reply(reply_body("late"), head_delay=60))

    async def main():
        future = client.async_chat_completions(request())
        await until(lambda: len(fake.requests()) == 1)
        assert future.cancel() and future.cancelled()
        return fake.wait_outcome(0, timeout=10)  # blocks this loop: no callback of the future can run meanwhile

    assert asyncio.run(main()) == "client_closed"


class _SubclassedFuture(asyncio.Future):
    pass


class _LoopOfSubclassedFutures(asyncio.SelectorEventLoop):
    def create_future(self):
        return _SubclassedFuture(loop=self)


def _blocking_second_read(stream):
    stream.next()
    try:
        return stream.next(), None
    except _norvane.NorvaneNativeError as error:
        return None, error


@pytest.mark.parametrize("loop_type", [asyncio.SelectorEventLoop, _LoopOfSubclassedFutures],
                         ids=["asyncio_future", "subclassed_future"])
@pytest.mark.parametrize("contents, done", [(("a", "b"), True), (("a",), True), (("a",), False)],
                         ids=["chunk", "end", "truncated"])
def test_a_ready_read_returns_a_done_future_of_the_loop_holding_what_a_blocking_read_gets(
        client, fake, loop_type, contents, done):
    fake.script(PATH, sse_reply(*contents, done=done), sse_reply(*contents, done=done))

    async def second_read():
        stream = await client.async_chat_completions_stream(stream_request())
        await stream.async_next()
        await asyncio.sleep(0.2)  # what follows the first chunk is decoded meanwhile
        return stream.async_next()

    loop = loop_type()
    try:
        future = loop.run_until_complete(second_read())
        assert future.done()
        assert type(future) is type(loop.create_future())
        assert future.get_loop() is loop
        value, error = _blocking_second_read(client.chat_completions_stream(stream_request()))
        if error is None:
            assert future.result() == value
            assert (value is None) == (len(contents) == 1)
        else:
            assert not done
            assert type(future.exception()) is _norvane.NorvaneNativeError
            assert future.exception().args == error.args
            assert "stream" in json.loads(error.args[0])["error"]["message"]
    finally:
        loop.close()


# -- cancellation and dropped futures ------------------------------------------------------------------------

@pytest.mark.asyncio
@pytest.mark.parametrize("start", [
    lambda client: client.async_chat_completions(request()),
    lambda client: client.async_chat_completions_stream(stream_request()),
], ids=["async_chat_completions", "async_chat_completions_stream"])
async def test_cancelling_the_awaiting_task_abandons_the_upstream_request(client, fake, unraisable, start):
    loop_errors = []
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: loop_errors.append(context))
    fake.script(PATH, json_reply(reply_body("late"), head_delay=60))
    future = start(client)

    async def awaiting():
        return await future

    task = asyncio.create_task(awaiting())
    await until(lambda: len(fake.requests()) == 1)
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task
    assert future.cancelled()
    assert await asyncio.to_thread(fake.wait_outcome, 0) == "client_closed"
    # A later call completes normally; by then nothing was set on, or reported about, the cancelled one.
    fake.script(PATH, json_reply(reply_body("next")))
    assert content(await client.async_chat_completions(request())) == "next"
    assert future.cancelled()
    assert loop_errors == [] and unraisable == []


@pytest.mark.asyncio
async def test_a_cancelled_read_loses_no_chunk(client, fake):
    rest = "".join(f"data: {event}\n\n" for event in [chunk("b"), "[DONE]"])
    fake.script(PATH, sse_reply("a", done=False, pieces=[{"sleep": 1.0}, {"text": rest}]))
    stream = await client.async_chat_completions_stream(stream_request())
    assert content(await stream.async_next(), "delta") == "a"
    waiting = stream.async_next()
    await asyncio.sleep(0.1)  # let the read start waiting for data
    waiting.cancel()
    assert content(await stream.async_next(), "delta") == "b"
    assert await stream.async_next() is None


@pytest.mark.asyncio
async def test_a_dropped_future_of_a_dropped_client_still_completes(fake, roster):
    fake.reset()
    fake.script(PATH, json_reply(reply_body("unwatched"), head_delay=0.2))
    results = []
    client = _norvane.Client(json.dumps({"specs_path": roster}))
    future = client.async_chat_completions(request())
    future.add_done_callback(lambda done: results.append(done.result()))
    del future, client
    gc.collect()
    await until(lambda: results)
    assert content(results[0]) == "unwatched"
    assert await asyncio.to_thread(fake.wait_outcome, 0) == "complete"


def test_a_closed_loop_leaves_the_future_pending_and_reports_it(client, fake, unraisable):
    fake.script(PATH, json_reply(reply_body("too late"), head_delay=0.2))
    loop = asyncio.new_event_loop()

    async def start():
        return client.async_chat_completions(request())

    future = loop.run_until_complete(start())
    loop.close()
    wait_for(lambda: unraisable)
    assert isinstance(unraisable[0], RuntimeError)
    assert not future.done()


# -- Python reached on a runtime thread ----------------------------------------------------------------------

def test_runtime_thread_python_cannot_block(client, fake):
    # The one piece of Python a runtime thread runs is the loop's call_soon_threadsafe, handing it completions.
    # A blocking call made there must fail at once with the binding's fault type, not hang.
    on_runtime_thread = []

    class Loop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            if threading.current_thread() is not threading.main_thread() and not on_runtime_thread:
                try:
                    client.chat_completions(request())
                except BaseException as error:  # the fault type is not an Exception
                    on_runtime_thread.append(error)
            return super().call_soon_threadsafe(*args, **kwargs)

    async def main():
        return await client.async_chat_completions(request())

    fake.script(PATH, json_reply(reply_body("ok")))
    loop = Loop()
    try:
        assert content(loop.run_until_complete(main())) == "ok"
    finally:
        loop.close()
    [error] = on_runtime_thread
    assert isinstance(error, BaseException) and not isinstance(error, Exception)
    assert "runtime" in str(error)
    assert len(fake.requests()) == 1


async def _whole_reply(client, fake):
    fake.script(PATH, json_reply(reply_body("ok")))
    return await client.async_chat_completions(request())


async def _read_after_the_chunk_is_decoded(client, fake):
    fake.script(PATH, sse_reply("a", "b"))
    stream = await client.async_chat_completions_stream(stream_request())
    await stream.async_next()  # the first chunk came with the opening; the second is decoded once it arrives
    await asyncio.sleep(0.2)
    return await stream.async_next()


@pytest.mark.parametrize("call", [_whole_reply, _read_after_the_chunk_is_decoded],
                         ids=["completed_by_a_worker", "already_decoded_chunk"])
def test_a_future_is_completed_on_the_loop_thread_outside_the_callers_context(client, fake, call):
    # Whichever way a future is completed, its result is set on the loop's thread in a fresh context (a copy of
    # the completing worker's, which is empty), never inside the context of the call that asked for it.
    variable = contextvars.ContextVar("variable", default="unset")
    completions = []

    class Future(asyncio.Future):
        def set_result(self, result):
            completions.append((threading.current_thread() is threading.main_thread(), variable.get()))
            super().set_result(result)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Future(loop=self)

    async def main():
        variable.set("caller")
        return await call(client, fake)

    loop = Loop()
    try:
        assert loop.run_until_complete(main()) is not None
    finally:
        loop.close()
    assert completions and completions[-1] == (True, "unset")


def test_no_wake_up_for_a_loop_whose_futures_were_all_cancelled(client, fake):
    # Calls cancelled while upstream holds their replies end on the runtime without waking their loop: a loop
    # being closed after its tasks were cancelled is never written to from another thread.
    calls = 20
    wake_ups = []

    class Loop(asyncio.SelectorEventLoop):
        def call_soon_threadsafe(self, *args, **kwargs):
            wake_ups.append(threading.current_thread().name)
            return super().call_soon_threadsafe(*args, **kwargs)

    async def main():
        futures = [client.async_chat_completions(request()) for _ in range(calls)]
        await until(lambda: len(fake.requests()) == calls)
        for future in futures:
            future.cancel()
        await asyncio.sleep(0.3)  # the cancelled operations end meanwhile

    fake.script(PATH, json_reply(reply_body("late"), head_delay=0.2, repeat=calls))
    loop = Loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert wake_ups == []
    wait_for(lambda: all(r["outcome"] != "pending" for r in fake.requests()))


# -- interpreter exit ----------------------------------------------------------------------------------------

EXIT_WHILE_IN_FLIGHT = """
import asyncio, json, sys, time
import _norvane

client = _norvane.Client(json.dumps({"specs_path": sys.argv[1]}))


class SlowTeardown:
    # Keeps the interpreter finalising for a while, with the GIL released, as the reply arrives.
    def __del__(self):
        time.sleep(1.5)


async def start():
    return client.async_chat_completions(sys.argv[2])

loop = asyncio.new_event_loop()
pending = loop.run_until_complete(start())
holder = SlowTeardown()
"""


def test_a_call_completing_while_the_interpreter_exits_is_left_alone(fake, roster):
    fake.reset()
    fake.script(PATH, json_reply(reply_body("after exit"), head_delay=0.5))
    result = subprocess.run(
        [sys.executable, "-c", EXIT_WHILE_IN_FLIGHT, roster, request()],
        capture_output=True, text=True, timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )
    assert result.returncode == 0, result.stderr
    assert fake.wait_outcome(0) in ("complete", "client_closed")
