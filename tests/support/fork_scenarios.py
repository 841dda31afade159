"""Programs that fork after using norvane, each run in a fresh process by tests/python/test_fork.py.

    python fork_scenarios.py SCENARIO ROSTER RUN

ROSTER names the roster file for this run: the models of exit_scenarios.roster, on the test's loopback
provider, which answers every request with `MARKER@CONNECTION`: the content of the request's message and the
number of the connection the request came on. A whole reply carries it as its content; a stream carries it as
its first chunk and, after STREAM_PAUSE seconds, a second chunk "tail". So every reply is checked against the
request it answers, and a connection is known by its number.

RUN, the run's index, shifts the moment of the fork a little from run to run. `_norvane` must be importable
(PYTHONPATH). A failed check prints `FAIL <what>` and exits with status 1; a scenario that ends well prints
`done` last. A child that has not ended within CHILD_TIMEOUT seconds is killed and counts as a failure.
"""
import asyncio
import json
import multiprocessing
import os
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.bounds_scenarios import settled  # noqa: E402
from support.child_program import client_from, say  # noqa: E402
from support.exit_scenarios import STREAM_MODEL, WHOLE_MODEL  # noqa: E402

STREAM_PAUSE = 0.3
CHILD_TIMEOUT = 10.0
# The processes of `generations`: a parent, its child, grandchild and great-grandchild; and the blocking calls each
# makes at once, each lent a caller context of its own, which stays idle once the calls return.
GENERATIONS = 4
CALLERS = 10
# What an idle process may hold: the shared runtime's three event descriptors and three for each of the 16 caller
# contexts kept idle (limits::kIdleCallerContexts).
IDLE_EVENTS = 51
FROM_PARENT = "the stream was opened by the parent process of this fork and cannot be read here"

_client = None  # the client a multiprocessing worker inherits


def fail(what):
    say(f"FAIL [{os.getpid()}] {what}")
    sys.stdout.flush()
    os._exit(1)


def check(condition, what):
    if not condition:
        fail(what)


def whole_request(marker):
    return json.dumps({"model": WHOLE_MODEL, "messages": [{"role": "user", "content": marker}]})


def stream_request(marker):
    return json.dumps({"model": STREAM_MODEL, "messages": [{"role": "user", "content": marker}], "stream": True})


def echoed(content, marker, what):
    """The connection number of a reply whose content is `marker@N`; fails on any other content."""
    sent, _, connection = (content or "").rpartition("@")
    check(sent == marker and connection.isdigit(), f"{what}: asked {marker!r}, got {content!r}")
    return int(connection)


def reply_content(text):
    return json.loads(text)["choices"][0]["message"]["content"]


def chunk_content(text):
    return json.loads(text)["choices"][0]["delta"].get("content")


def ask(client, marker):
    """A blocking call; the number of the connection that carried it."""
    return echoed(reply_content(client.chat_completions(whole_request(marker))), marker, "blocking call")


async def ask_async(client, marker):
    return echoed(reply_content(await client.async_chat_completions(whole_request(marker))), marker,
                  "awaitable call")


def read_stream(client, marker):
    """A stream read to its end by blocking reads; the number of its connection."""
    stream = client.chat_completions_stream(stream_request(marker))
    chunks = []
    while (chunk := stream.next()) is not None:
        chunks.append(chunk_content(chunk))
    check(len(chunks) == 2 and chunks[1] == "tail", f"stream {marker}: chunks {chunks!r}")
    return echoed(chunks[0], marker, "stream")


async def read_stream_async(client, marker):
    stream = await client.async_chat_completions_stream(stream_request(marker))
    chunks = []
    while (chunk := await stream.async_next()) is not None:
        chunks.append(chunk_content(chunk))
    check(len(chunks) == 2 and chunks[1] == "tail", f"awaitable stream {marker}: chunks {chunks!r}")
    return echoed(chunks[0], marker, "awaitable stream")


def every_kind_of_call(client, tag):
    """A blocking call, an awaitable call, and a stream read each way; the connections they came on."""
    connections = {ask(client, f"{tag}-blocking")}

    async def awaited():
        return {await ask_async(client, f"{tag}-awaitable"), await read_stream_async(client, f"{tag}-astream")}

    connections |= asyncio.run(awaited())
    connections.add(read_stream(client, f"{tag}-stream"))
    return connections


def inherited_stream_fails(stream, how):
    """A read, in the child, of a stream the parent opened: it must fail at once with the error that says so."""
    import _norvane
    started = time.monotonic()
    try:
        if how == "blocking":
            got = stream.next()
        else:
            async def read():
                return await stream.async_next()
            got = asyncio.run(read())
    except _norvane.NorvaneNativeError as error:
        record = json.loads(error.args[0])
        check(record["error"]["code"] == "connection_error", f"{how} read of the parent's stream: {record!r}")
        check(FROM_PARENT in record["error"]["message"], f"{how} read of the parent's stream: {record!r}")
    else:
        fail(f"a {how} read of the parent's stream gave {got!r}")
    check(time.monotonic() - started < 1.0, f"the {how} read of the parent's stream took its time")


def wait_child(pid):
    """The child's exit status, or a failure if it is still running after CHILD_TIMEOUT seconds."""
    deadline = time.monotonic() + CHILD_TIMEOUT
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.01)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    fail(f"the child was still running after {CHILD_TIMEOUT:.0f} s")


def child_exits_normally(pid):
    code = wait_child(pid)
    check(code == 0, f"the child ended with {code}")


# -- scenarios ------------------------------------------------------------------------------------------------

async def at_once(client, tag, count):
    """`count` awaitable calls at once, so each takes a connection of its own; the connections they came on."""
    return set(await asyncio.gather(*(ask_async(client, f"{tag}-{k}") for k in range(count))))


def after_calls(roster_path, run):
    """Calls of every kind, a stream left open, then a fork. The child fails at once to read the open stream,
    makes calls of every kind on the inherited client and on a new one, each on connections of its own, and
    exits through the interpreter's normal exit. The parent calls while the child runs, reads its open stream
    to the end, and afterwards finds every connection of its pool still there."""
    client = client_from(roster_path)
    every_kind_of_call(client, "before")
    # A stream dropped at its last event may close its connection while the body's last bytes are on the
    # way; once that has settled, three calls at once leave exactly three connections in the pool.
    time.sleep(0.1)
    pool = asyncio.run(at_once(client, "pool", 3))
    check(len(pool) == 3, f"three calls at once came on {sorted(pool)}")
    held = client.chat_completions_stream(stream_request("held"))
    check(echoed(chunk_content(held.next()), "held", "the held stream") in pool, "the held stream reconnected")
    time.sleep(0.002 * (run % 5))

    pid = os.fork()
    if pid == 0:
        inherited_stream_fails(held, "blocking")
        inherited_stream_fails(held, "awaitable")
        mine = every_kind_of_call(client, "child-inherited")
        mine |= every_kind_of_call(client_from(roster_path), "child-new")
        check(not mine & pool, f"the child used the parent's connections {sorted(mine & pool)}")
        say(f"child ok on connections {sorted(mine)}")
        sys.exit(0)

    during = {ask(client, f"during-{k}") for k in range(5)}
    check(during <= pool, f"the parent reconnected while the child ran: pool {sorted(pool)}, calls {sorted(during)}")
    check(chunk_content(held.next()) == "tail", "the held stream lost its tail")
    check(held.next() is None, "the held stream did not end")
    child_exits_normally(pid)
    time.sleep(0.2)  # the held stream's last bytes, after its last event
    # A connection the child had closed, shut down or used would show as a new one here.
    after = asyncio.run(at_once(client, "after", 3))
    check(after == pool, f"the parent's pool was {sorted(pool)}, after the child {sorted(after)}")
    say(f"parent ok on connections {sorted(pool)}")
    say("done")


def while_busy(roster_path, run):
    """A fork while other threads of the parent have calls in flight: blocking calls from threads and
    awaitable calls from a loop on a thread of its own, whose completions workers deliver. The child, which
    has none of those threads, calls on the inherited client and on a new one and exits normally; the
    parent's threads go on, every reply their own."""
    client = client_from(roster_path)
    stop = threading.Event()
    counts = {}

    def caller(name):
        k = 0
        while not stop.is_set():
            ask(client, f"{name}-{k}")
            k += 1
        counts[name] = k

    def looper():
        async def main():
            k = 0
            while not stop.is_set():
                await asyncio.gather(*(ask_async(client, f"loop-{k}-{j}") for j in range(4)))
                k += 1
            return k
        counts["loop"] = asyncio.run(main())

    threads = [threading.Thread(target=caller, args=(f"thread{i}",)) for i in range(2)]
    threads.append(threading.Thread(target=looper))
    for t in threads:
        t.start()
    time.sleep(0.05 + 0.01 * (run % 10))

    pid = os.fork()
    if pid == 0:
        every_kind_of_call(client, "child-inherited")
        every_kind_of_call(client_from(roster_path), "child-new")
        say("child ok")
        sys.exit(0)

    child_exits_normally(pid)
    stop.set()
    for t in threads:
        t.join(CHILD_TIMEOUT)
        check(not t.is_alive(), "a calling thread of the parent is stuck")
    check(len(counts) == 3 and all(counts.values()), f"calls per thread: {counts}")
    every_kind_of_call(client, "parent-after")
    say(f"parent ok, calls {counts}")
    say("done")


def worker_in_the_gate(roster_path, run):
    """A fork while a runtime worker waits for the GIL to deliver an awaitable call's result: the forking thread
    keeps the GIL (the switch interval is stretched so that it is never asked to let go) while replies arrive.
    The child, which has no such worker, must still exit: its exit waits for every thread that holds a pass."""
    client = client_from(roster_path)
    started = threading.Event()
    results = []

    def looper():
        async def main():
            calls = [asyncio.ensure_future(ask_async(client, f"loop-{k}")) for k in range(4)]
            started.set()
            return await asyncio.gather(*calls)
        results.extend(asyncio.run(main()))

    interval = sys.getswitchinterval()
    sys.setswitchinterval(100.0)
    thread = threading.Thread(target=looper)
    thread.start()
    started.wait()  # waits with the GIL released: the loop runs until its calls are sent
    until = time.monotonic() + 0.3 + 0.01 * (run % 5)
    while time.monotonic() < until:  # the replies arrive meanwhile, the GIL held throughout
        pass
    pid = os.fork()
    if pid == 0:
        sys.setswitchinterval(interval)
        ask(client, "child")
        say("child ok")
        sys.exit(0)
    sys.setswitchinterval(interval)
    child_exits_normally(pid)
    thread.join(CHILD_TIMEOUT)
    check(not thread.is_alive() and len(results) == 4, f"the parent's awaitable calls gave {results}")
    say("done")


def calls_at_once(client, tag):
    """CALLERS blocking calls, from as many threads, started together."""
    barrier = threading.Barrier(CALLERS)

    def caller(k):
        barrier.wait()
        ask(client, f"{tag}-{k}")

    threads = [threading.Thread(target=caller, args=(k,)) for k in range(CALLERS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def generations(roster_path, run):
    """Blocking calls from CALLERS threads at once, then a fork, through four generations, each waiting for its
    child. Each generation, idle, holds the reactors of the runtimes of its line (its own, and each ancestor's, which
    that ancestor's workers may be using as it forks) and those of its own idle caller contexts: the contexts its
    parent kept idle are given back, so no more than IDLE_EVENTS whatever the depth. The parent calls again after
    its child has ended, on contexts whose descriptors the child closed its copies of."""
    client = client_from(roster_path)
    generation = 0
    while True:
        calls_at_once(client, f"g{generation}")
        bound = min(IDLE_EVENTS, 3 * (generation + 1) + 3 * CALLERS)
        events = settled(bound)["events"]
        say(f"generation {generation}: {events} idle event descriptors")
        check(events <= bound, f"generation {generation} holds {events} event descriptors while idle, more than "
                               f"{bound}")
        if generation + 1 == GENERATIONS:
            sys.exit(0)
        pid = os.fork()
        if pid == 0:
            generation += 1
            continue
        child_exits_normally(pid)
        calls_at_once(client, f"g{generation}-after")
        if generation:
            sys.exit(0)
        say("done")
        return


def _pool_call(marker):
    return ask(_client, marker)


def _process_target(marker, results):
    results.put(asyncio.run(ask_async(_client, marker)))


def multiprocessing_fork(roster_path, run):
    """multiprocessing with the fork start method, as a user would: a pool whose workers call on the client
    they inherited, and a Process doing an awaitable call; then the parent calls on."""
    global _client
    _client = client_from(roster_path)
    pooled = ask(_client, "warm")
    context = multiprocessing.get_context("fork")
    with context.Pool(2) as pool:
        markers = [f"pool-{k}" for k in range(6)]
        result = pool.map_async(_pool_call, markers)
        connections = result.get(CHILD_TIMEOUT)
    check(len(connections) == 6 and pooled not in connections, f"pool calls came on {connections}")
    results = context.Queue()
    process = context.Process(target=_process_target, args=("process", results))
    process.start()
    process.join(CHILD_TIMEOUT)
    if process.is_alive():
        process.kill()
        fail("the forked Process did not end")
    check(process.exitcode == 0, f"the forked Process ended with {process.exitcode}")
    check(results.get(timeout=1) != pooled, "the forked Process used the parent's connection")
    check(ask(_client, "after") == pooled, "the parent's pooled connection was not reused")
    say("done")


SCENARIOS = {f.__name__: f for f in (after_calls, while_busy, worker_in_the_gate, multiprocessing_fork, generations)}

if __name__ == "__main__":
    SCENARIOS[sys.argv[1]](sys.argv[2], int(sys.argv[3]))
