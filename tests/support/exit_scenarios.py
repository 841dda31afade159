"""Programs that end while norvane calls are in flight, each run in a fresh process by tests/python/test_exit.py.

    python exit_scenarios.py SCENARIO ROSTER RUN

ROSTER names the roster file for this run (its providers point at the test's loopback provider, which the test
scripts with the replies and delays below). RUN, the run's index, shifts the timings a little from run to run, so
a batch of runs samples different moments of the exit. `_norvane` must be importable (PYTHONPATH).

Each scenario prints lines the test checks, the last of them `exiting <unix time>` as the program's own work
ends: what comes after is the interpreter's (or the embedding host's) exit, which must neither crash nor hang.
The embedding host (exit_host.c) runs this same file, with the scenario `embedded`.
"""
import atexit
import itertools
import sys
import time
import types

# An exit handler that keeps the GIL for a stretch, as a handler doing work in C might: threads woken meanwhile
# queue up for the GIL, and finalisation begins with them still waiting. Exit handlers run last registered
# first, and this one is registered before the modules imported below register theirs, so it runs after them.
# It is a C function called straight from the exit machinery: no Python frame of its own, which would hand
# the GIL over once the work is done. linger_at_exit() gives it the work; until then it sums nothing.
_HOLD = []
atexit.register(sum, itertools.chain.from_iterable(_HOLD))

import asyncio  # noqa: E402
import json  # noqa: E402
import os  # noqa: E402
import threading  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# It leaves _norvane unimported, so the exit handlers keep their order.
from support import churn_scenarios  # noqa: E402
from support.child_program import client_from, say  # noqa: E402

# The models of the per-run roster (see roster() below): one provider serves whole replies, the other streams,
# so the loopback provider hands each request the reply queued for its kind.
WHOLE_MODEL = "whole/chat"
STREAM_MODEL = "stream/chat"
# A third provider whose whole replies are the calls a scenario holds in flight, so that they can be counted apart.
HELD_MODEL = "held/chat"
# Where their requests arrive, below the run's own prefix.
WHOLE_PATH = "/whole/v1/chat/completions"
STREAM_PATH = "/stream/v1/chat/completions"
HELD_PATH = "/held/v1/chat/completions"

STORM_CALLS = 2000
# How long a storm waits for the upstream to have received a call it holds.
STORM_PATIENCE = 6.0
LEFT_IN_FLIGHT_CALLS = 200
DAEMON_CALLERS = 4
DAEMON_READERS = 4
EMBEDDED_CALLS = 100
CLOSED_LOOPS = 10
CLOSED_LOOP_CALLS = 20


def roster(base_url):
    """The per-run roster text: `base_url` is the loopback provider's address with the run's own prefix."""
    return (
        "providers:\n"
        "  whole:\n"
        f"    base_url: {base_url}/whole/v1\n"
        "    auth: none\n"
        "    models:\n"
        "      whole/chat:\n"
        "        supported_apis:\n"
        "          - {api: openai_compat_chat_completions}\n"
        "  stream:\n"
        f"    base_url: {base_url}/stream/v1\n"
        "    auth: none\n"
        "    models:\n"
        "      stream/chat:\n"
        "        supported_apis:\n"
        "          - {api: openai_compat_chat_completions_stream}\n"
        "  held:\n"
        f"    base_url: {base_url}/held/v1\n"
        "    auth: none\n"
        "    models:\n"
        "      held/chat:\n"
        "        supported_apis:\n"
        "          - {api: openai_compat_chat_completions}\n"
    )


def readme_roster(base_url):
    """A roster that puts the README's model on the loopback provider, so its snippet runs unchanged."""
    return (
        "providers:\n"
        "  openai:\n"
        f"    base_url: {base_url}/v1\n"
        "    auth: none\n"
        "    models:\n"
        "      openai/gpt-4.1-mini:\n"
        "        supported_apis:\n"
        "          - {api: openai_compat_chat_completions}\n"
        "          - {api: openai_compat_chat_completions_stream}\n"
    )


def whole_request(model=WHOLE_MODEL):
    return json.dumps({"model": model, "messages": [{"role": "user", "content": "hi"}]})


def stream_request():
    return json.dumps({"model": STREAM_MODEL, "messages": [{"role": "user", "content": "hi"}], "stream": True})


def held_mark(roster_path):
    """The file the loopback provider makes once a held call of the run of `roster_path` has reached it."""
    return roster_path + ".held"


def exiting():
    # Not flushed: with stdout a pipe, the interpreter writes it out as it finalises, as it would any
    # program's last output.
    print(f"exiting {time.time():.3f}")


class _SlowTeardown:
    """Keeps the interpreter finalising for a while with the GIL released, as late replies arrive."""

    def __del__(self, sleep=time.sleep):  # bound now: the globals may be gone by then
        sleep(1.0)


def linger_at_exit():
    """Makes the interpreter's own exit take a while, so that replies arrive while it is under way: first an
    exit handler that holds the GIL, then a slow teardown with the GIL released. The teardown object lives in
    a module of its own, which finalisation clears after it has begun; this module's globals may outlive
    finalisation, since the threads left running hold them."""
    _HOLD.append(range(10_000_000))
    holder = types.ModuleType("_exit_teardown")
    holder.teardown = _SlowTeardown()
    sys.modules[holder.__name__] = holder


# -- asyncio programs that cancel their calls ----------------------------------------------------------------

def cancel_storm(roster_path, run):
    """Thousands of awaitable calls against an upstream that never answers in time, ended by asyncio
    timeouts and by task.cancel(); asyncio.run returns with the cancellations still being wound up."""
    client = client_from(roster_path)
    request = whole_request()

    async def by_wait_for(i):
        try:
            await asyncio.wait_for(client.async_chat_completions(request), 0.05 + (i % 100) * 0.002)
        except asyncio.TimeoutError:
            return "cancelled"
        return "answered"

    async def by_timeout(i):
        if not hasattr(asyncio, "timeout"):  # before Python 3.11
            return await by_wait_for(i)
        try:
            async with asyncio.timeout(0.05 + (i % 100) * 0.002):
                await client.async_chat_completions(request)
        except TimeoutError:
            return "cancelled"
        return "answered"

    held_request = whole_request(HELD_MODEL)

    async def held():
        await client.async_chat_completions(held_request)
        return "answered"

    async def main():
        quarter = STORM_CALLS // 4
        # The held calls first, so that their connections are ahead of the others' in the upstream's queue.
        kept = [asyncio.create_task(held()) for _ in range(STORM_CALLS - 2 * quarter)]
        timed = [asyncio.create_task(by_wait_for(i)) for i in range(quarter)]
        timed += [asyncio.create_task(by_timeout(i)) for i in range(quarter)]
        outcomes = await asyncio.gather(*timed, return_exceptions=True)
        # The rest are cancelled once the upstream is serving them (however many of them it has reached by then on
        # a busy machine), just before the program returns.
        waited = time.monotonic()
        while not os.path.exists(held_mark(roster_path)) and time.monotonic() < waited + STORM_PATIENCE:
            await asyncio.sleep(0.005)
        if os.path.exists(held_mark(roster_path)):
            say("the upstream was serving the held calls at the cancel")
        else:
            say(f"the upstream had none of the held calls after {time.monotonic() - waited:.1f} s")
        await asyncio.sleep(0.01 * (run % 5))
        for task in kept:
            task.cancel()
        outcomes += await asyncio.gather(*kept, return_exceptions=True)
        return outcomes

    outcomes = asyncio.run(main())
    cancelled = sum(1 for o in outcomes if o == "cancelled" or isinstance(o, asyncio.CancelledError))
    others = [o for o in outcomes if not (o == "cancelled" or isinstance(o, asyncio.CancelledError))]
    say(f"cancelled {cancelled} of {len(outcomes)}")
    if others:
        say(f"unexpected outcome: {others[0]!r}")
        sys.exit(3)
    exiting()


def readme_snippet(roster_path, run):
    """The README's snippet as written; NORVANE_SPECS (set by the test) names the roster, so `{}` is kept."""
    import asyncio, json, _norvane  # noqa: E401, F811 - as the snippet has it

    client = _norvane.Client("{}")  # configuration as JSON text; {} serves the whole built-in roster
    request = {"model": "openai/gpt-4.1-mini", "messages": [{"role": "user", "content": "Hi"}]}

    reply = json.loads(client.chat_completions(json.dumps(request)))  # blocks, with the GIL released

    stream = client.chat_completions_stream(json.dumps({**request, "stream": True}))
    while (chunk := stream.next()) is not None:  # each chunk is chat-completions JSON text; None at the end
        print(json.loads(chunk)["choices"])

    async def main():  # the awaitable twins return asyncio futures on the running loop
        reply = await client.async_chat_completions(json.dumps(request))
        stream = await client.async_chat_completions_stream(json.dumps({**request, "stream": True}))
        while (chunk := await stream.async_next()) is not None:
            print(chunk)
        return reply

    asyncio.run(main())
    say(f"reply {reply['choices'][0]['message']['content']}")
    exiting()


# -- threads and loops left behind ----------------------------------------------------------------------------

def _start_daemon_calls(client, ready):
    """Daemon threads blocked in chat_completions and in ChatStream.next; `ready` is set once every reader
    holds its first chunk and waits in next() for the second."""
    read_first = threading.Semaphore(0)

    def call():
        client.chat_completions(whole_request())

    def read():
        stream = client.chat_completions_stream(stream_request())
        stream.next()
        read_first.release()
        stream.next()

    for target in [call] * DAEMON_CALLERS + [read] * DAEMON_READERS:
        threading.Thread(target=target, daemon=True).start()

    def wait_for_readers():
        for _ in range(DAEMON_READERS):
            read_first.acquire()
        ready.set()

    threading.Thread(target=wait_for_readers, daemon=True).start()


def daemon_threads(roster_path, run):
    """Daemon threads blocked in calls whose replies arrive while the interpreter exits."""
    client = client_from(roster_path)
    ready = threading.Event()
    _start_daemon_calls(client, ready)
    if not ready.wait(5):
        say("the readers got no first chunk")
        sys.exit(3)
    say("blocked")
    linger_at_exit()
    exiting()


async def _gather_calls(client, count):
    request = whole_request()
    return await asyncio.gather(*(client.async_chat_completions(request) for _ in range(count)))


def loop_left_in_flight(roster_path, run):
    """A loop stopped with its awaitable calls in flight, left unclosed, and the program ends."""
    client = client_from(roster_path)

    async def start():
        request = whole_request()
        return [client.async_chat_completions(request) for _ in range(LEFT_IN_FLIGHT_CALLS)]

    loop = asyncio.new_event_loop()
    futures = loop.run_until_complete(start())
    say(f"in flight {len(futures)}")
    time.sleep(0.2)
    linger_at_exit()
    exiting()


def loop_in_daemon_thread(roster_path, run):
    """An event loop on a daemon thread awaiting calls whose replies arrive while the interpreter exits."""
    client = client_from(roster_path)
    started = threading.Event()

    def serve():
        async def main():
            calls = asyncio.ensure_future(_gather_calls(client, LEFT_IN_FLIGHT_CALLS))
            started.set()
            await calls
        asyncio.run(main())

    threading.Thread(target=serve, daemon=True).start()
    if not started.wait(5):
        say("the loop did not start")
        sys.exit(3)
    say(f"in flight {LEFT_IN_FLIGHT_CALLS}")
    time.sleep(0.2)
    linger_at_exit()
    exiting()


def awaitable_calls_in_exit_hook(roster_path, run):
    """An exit handler registered before norvane is imported, so that it runs after norvane's own: it awaits a
    whole reply, opens a stream and reads it to the end, as a program flushing its work at exit might."""
    def at_exit():
        async def main():
            reply = json.loads(await client.async_chat_completions(whole_request()))
            stream = await client.async_chat_completions_stream(stream_request())
            chunks = []
            while (chunk := await stream.async_next()) is not None:
                chunks.append(json.loads(chunk)["choices"][0]["delta"]["content"])
            return reply["choices"][0]["message"]["content"], "".join(chunks)

        whole, streamed = asyncio.run(asyncio.wait_for(main(), 5))
        say(f"at exit {whole} {streamed}")
        exiting()

    atexit.register(at_exit)
    client = client_from(roster_path)
    say("registered")


def loops_closed_in_flight(roster_path, run):
    """Event loops closed one after another while the replies of their cancelled calls are still arriving."""
    client = client_from(roster_path)

    async def start_and_cancel(delay):
        futures = [client.async_chat_completions(whole_request()) for _ in range(CLOSED_LOOP_CALLS)]
        await asyncio.sleep(delay)
        for future in futures:
            future.cancel()
        await asyncio.sleep(0)  # their done-callbacks run

    for k in range(CLOSED_LOOPS):
        loop = asyncio.new_event_loop()
        loop.run_until_complete(start_and_cancel(0.01 * ((run + k) % 4)))
        loop.close()
    say(f"closed {CLOSED_LOOPS}")
    time.sleep(0.3)  # the last replies arrive after their loop has gone
    exiting()


def _churning_daemons(client, run):
    """churn_scenarios.THREADS daemon threads making checked blocking calls of every kind on `client`, one after
    another without end; returns once each has made a few, with calls always in flight from then on."""
    made = [0] * churn_scenarios.THREADS

    def work(i):
        for k in itertools.count():
            churn_scenarios.call(client, f"d{run}.{i}.{k}", churn_scenarios.kind_of(run, i, k))
            made[i] += 1

    for i in range(churn_scenarios.THREADS):
        threading.Thread(target=work, args=(i,), daemon=True).start()
    deadline = time.monotonic() + 5
    while min(made) < 3:
        if time.monotonic() > deadline:
            say(f"the daemon threads made too few calls: {made}")
            sys.exit(3)
        time.sleep(0.01)
    say(f"churning {len(made)}")


def churning_daemons_at_return(roster_path, run):
    """Daemon threads calling all the while the main thread returns and the interpreter takes its time to exit."""
    _churning_daemons(client_from(roster_path), run)
    linger_at_exit()
    exiting()


def churning_daemons_at_sys_exit(roster_path, run):
    """Daemon threads calling all the while the main thread calls sys.exit(0)."""
    _churning_daemons(client_from(roster_path), run)
    exiting()
    sys.exit(0)


def embedded(roster_path, run):
    """Run inside exit_host.c: calls of every kind whose replies arrive after the host has finalised Python."""
    client = client_from(roster_path)
    ready = threading.Event()
    _start_daemon_calls(client, ready)
    started = threading.Event()

    def serve():
        async def main():
            calls = asyncio.ensure_future(_gather_calls(client, EMBEDDED_CALLS))
            started.set()
            await calls
        asyncio.run(main())

    threading.Thread(target=serve, daemon=True).start()
    if not (ready.wait(5) and started.wait(5)):
        say("the calls did not start")
        sys.exit(3)
    say("blocked")
    exiting()


SCENARIOS = {f.__name__: f for f in (cancel_storm, readme_snippet, daemon_threads, loop_left_in_flight,
                                     loop_in_daemon_thread, awaitable_calls_in_exit_hook, loops_closed_in_flight,
                                     churning_daemons_at_return, churning_daemons_at_sys_exit, embedded)}

if __name__ == "__main__":
    name, roster_arg, run_arg = sys.argv[1:4]
    SCENARIOS[name](roster_arg, int(run_arg))
