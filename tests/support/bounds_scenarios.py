"""Programs that press on what a process has (descriptors, threads), each run in a fresh process by
tests/python/test_bounds.py (and by hand, for figures).

    python bounds_scenarios.py SCENARIO ROSTER [ARG]

ROSTER names the roster file for this run (roster() below): three providers on the test's loopback providers, which
echo each request's message content as its reply's content. `fresh` is on a loopback provider of its own whose
replies close their connection (FRESH_REPLY_FIELDS), so each of its calls opens a connection; the connections of
the others are kept for the next call. Each scenario prints lines the test checks, `FAIL
<what>` for a failed check (and exits with status 1), and `done` last when it ends well.

  burst N       N threads, released together, make one blocking call each and end; prints the descriptors and
                resident memory before and after (`before ...`, `after ...`), once what the threads held has
                been given back (or a few seconds have passed), and after the C library's allocator has handed
                back what it keeps of freed memory (`trimmed ...`).
  limit WARM    the open-file limit lowered to a little above what is open, then for each of several counts of
                descriptors left free (0 to 8) every other descriptor is taken and these calls are made, on a
                kept connection (`whole`) and on a new one (`fresh`): a blocking call from a new thread, a
                blocking call from a thread that called before, an awaitable call; and a blocking call from a new
                thread with two candidates (the failover's deadline timer on the caller's own executor). Each
                must be a reply or a `connection_error` naming the cause; after the descriptors are freed, the
                same calls must be replies. WARM 0 makes no call before the limit (the runtime starts under it),
                1 makes one from the main thread and from the veteran thread first.
  crowd N       the open-file limit at 1024, N threads calling at once: each a reply or a `connection_error`
                naming the cause, none left waiting; then a call works and the descriptors the threads held are
                given back.
  pool N        the open-file limit at 1024, a pool of N threads that stay, each making one blocking call in
                each of POOL_ROUNDS rounds (all at once): every call must be a reply; then, while the pool sits
                idle, the process holds at most IDLE_EVENTS event descriptors (`idle ...`). Prints `failed K of
                M` before any check.
  inherit N     with N descriptors open (close-on-exec, every 97th closed again, so new ones land in holes), a
                client is built and makes a call, then a program is run that inherits every descriptor not
                marked close-on-exec: it must get no socket (`inherited [...]`).
  churn N       N short-lived threads, CHURN_WAVE at a time, each making a blocking call and opening a stream it
                reads one chunk of and drops; then at most IDLE_EVENTS event descriptors are held (`after ...`).

Every call has a time limit of its own (CALL_PATIENCE): a call still waiting then fails the run, which the test
also bounds as a whole. `_norvane` must be importable (PYTHONPATH).

With NORVANE_PRESSURE_SHIM set (runs under the sanitizers, whose checks need descriptors of their own), the
process has fd_pressure.c preloaded and descriptors are taken through it rather than by the open-file limit: the
limit is left as it is, and "N left free" means N more may be made before every one fails with EMFILE.
"""
import asyncio
import ctypes
import gc
import json
import os
import queue
import resource
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from support.child_program import client_from, fail, say  # noqa: E402

WHOLE_MODEL = "whole/chat"
SPARE_MODEL = "spare/chat"
FRESH_MODEL = "fresh/chat"
STREAM_MODEL = "stream/chat"
MODELS = (("whole", WHOLE_MODEL), ("spare", SPARE_MODEL), ("fresh", FRESH_MODEL), ("stream", STREAM_MODEL))
# Added to the echoing reply of `fresh`: the connection ends with the body, so it is never kept.
FRESH_REPLY_FIELDS = {"framing": "close"}
# The chunks of the echoing stream of `stream`.
STREAM_CHUNKS = 3
CALL_PATIENCE = 60.0
# How long what ended threads held may take to be given back: a worker may still be finishing something for one.
SETTLE_PATIENCE = 5.0
# The counts of descriptors left free under the lowered limit: none, then a few (a thread's context takes three,
# a connection one).
FREE_COUNTS = (0, 1, 2, 3, 4, 5, 6, 8)
# The event descriptors (epoll sets, eventfds, timerfds) a process that has called may hold while no call runs:
# three for the shared runtime's reactor and three for each caller context kept idle (limits::kIdleCallerContexts).
KEPT_CALLER_CONTEXTS = 16
IDLE_EVENTS = 3 + 3 * KEPT_CALLER_CONTEXTS
POOL_ROUNDS = 5
CHURN_WAVE = 50
# What a call under pressure may fail with: the error's code, and one of the texts that name the cause; a call with
# two candidates ends, when both fail so, with the failover's own code, whose text names no attempt's cause.
PRESSURE_CODE = "connection_error"
PRESSURE_CAUSES = ("Too many open files",)
EXHAUSTED_CODE = "candidates_exhausted"


def roster(base_url, fresh_url):
    """The per-run roster text: `base_url` and `fresh_url` are the loopback providers' addresses (the second for
    `fresh`), each with the run's own prefix."""
    text = "providers:\n"
    for name, model in MODELS:
        api = "openai_compat_chat_completions_stream" if name == "stream" else "openai_compat_chat_completions"
        text += (f"  {name}:\n"
                 f"    base_url: {fresh_url if name == 'fresh' else base_url}/{name}/v1\n"
                 "    auth: none\n"
                 "    models:\n"
                 f"      {model}:\n"
                 "        supported_apis:\n"
                 f"          - {{api: {api}}}\n")
    return text


def request(marker, model=WHOLE_MODEL):
    """A request to `model`, or to each of a list of models in turn."""
    fields = {"messages": [{"role": "user", "content": marker}]}
    fields["models" if isinstance(model, list) else "model"] = model
    return json.dumps(fields)


def content_of(reply):
    return json.loads(reply)["choices"][0]["message"]["content"]


def outcome_of(error):
    """`error <code>: <message>` for a NorvaneNativeError, else the exception's type and text."""
    import _norvane
    if type(error) is _norvane.NorvaneNativeError:
        record = json.loads(error.args[0])["error"]
        return f"error {record.get('code')}: {record.get('message')}"
    return f"exception {type(error).__name__}: {error}"


def acceptable_under_pressure(outcome, candidates=1):
    if outcome == "ok":
        return True
    if candidates > 1 and outcome.startswith(f"error {EXHAUSTED_CODE}:"):
        return True
    if not outcome.startswith(f"error {PRESSURE_CODE}:"):
        return False
    return any(cause in outcome for cause in PRESSURE_CAUSES)


def blocking_call(client, marker, model=WHOLE_MODEL):
    """One blocking call: "ok" for the echoed reply, else what it failed with."""
    try:
        reply = client.chat_completions(request(marker, model))
    except BaseException as error:  # noqa: BLE001 - a fault (BaseException) is an outcome to report too
        return outcome_of(error)
    got = content_of(reply)
    return "ok" if got == marker else f"wrong reply {got!r} to {marker!r}"


def first_chunk(client, marker):
    """Opens a stream and reads its first chunk, leaving the rest unread: "ok", else what it failed with."""
    try:
        stream = client.chat_completions_stream(json.dumps(
            {"model": STREAM_MODEL, "stream": True, "messages": [{"role": "user", "content": marker}]}))
        text = stream.next()
    except BaseException as error:  # noqa: BLE001
        return outcome_of(error)
    got = json.loads(text)["choices"][0]["delta"]["content"] if text else None
    return "ok" if got == f"{marker}#1/{STREAM_CHUNKS}" else f"wrong first chunk {got!r} to {marker!r}"


def on_new_thread(fn, *args):
    """Runs `fn(*args)` on a thread of its own, which ends with it; its result, or FAIL after CALL_PATIENCE."""
    result = []
    thread = threading.Thread(target=lambda: result.append(fn(*args)), daemon=True)
    thread.start()
    thread.join(CALL_PATIENCE)
    if thread.is_alive():
        fail(f"{getattr(fn, '__name__', fn)}{args[1:]} still waiting after {CALL_PATIENCE:.0f} s")
    return result[0]


class Veteran:
    """A thread that stays, making the calls it is given: a thread that has called before."""

    def __init__(self):
        self._work = queue.Queue()
        self._results = queue.Queue()
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            fn, args = self._work.get()
            self._results.put(fn(*args))

    def run(self, fn, *args):
        self._work.put((fn, args))
        try:
            return self._results.get(timeout=CALL_PATIENCE)
        except queue.Empty:
            fail(f"the veteran's {getattr(fn, '__name__', fn)} still waiting after {CALL_PATIENCE:.0f} s")


def awaitable_call(loop, client, marker, model=WHOLE_MODEL):
    async def go():
        try:
            reply = await asyncio.wait_for(client.async_chat_completions(request(marker, model)), CALL_PATIENCE)
        except asyncio.TimeoutError:
            return f"still waiting after {CALL_PATIENCE:.0f} s"
        except BaseException as error:  # noqa: BLE001
            return outcome_of(error)
        got = content_of(reply)
        return "ok" if got == marker else f"wrong reply {got!r} to {marker!r}"
    return loop.run_until_complete(go())


# -- what the process holds

def descriptor_kinds():
    """(all, event, socket): the open descriptors, those of event notification among them (epoll, eventfd,
    timerfd: a reactor's), and the sockets."""
    names = os.listdir("/proc/self/fd")
    events = sockets = 0
    for name in names:
        try:
            target = os.readlink(f"/proc/self/fd/{name}")
        except OSError:
            continue  # the listing's own descriptor, closed by now
        if target.startswith("anon_inode:"):
            events += 1
        elif target.startswith("socket:"):
            sockets += 1
    return len(names) - 1, events, sockets


def resident_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks",
                 "keepcost")]


def heap_in_use_kib():
    """What the C library's allocator has handed out and not had back (glibc's mallinfo2), or -1 without it."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return -1
    mallinfo2.restype = _MallInfo2
    info = mallinfo2()
    return (info.uordblks + info.hblkhd) // 1024


def holdings():
    fds, events, sockets = descriptor_kinds()
    return {"fds": fds, "events": events, "sockets": sockets, "rss_kib": resident_kib(), "heap_kib": heap_in_use_kib()}


def show(label, held):
    say(f"{label} fds={held['fds']} events={held['events']} sockets={held['sockets']} rss_kib={held['rss_kib']} "
        f"heap_kib={held['heap_kib']}")


def settled(events=IDLE_EVENTS):
    """What the process holds once it holds no more than `events` event descriptors, or SETTLE_PATIENCE has
    passed."""
    deadline = time.monotonic() + SETTLE_PATIENCE
    while True:
        gc.collect()
        now = holdings()
        if now["events"] <= events or time.monotonic() > deadline:
            return now
        time.sleep(0.05)


SHIMMED = bool(os.environ.get("NORVANE_PRESSURE_SHIM"))


def pressure_budget(descriptors):
    """Through the preloaded fd_pressure.c: `descriptors` more may be made (None: no pressure)."""
    ctypes.CDLL(None).norvane_pressure_budget(ctypes.c_long(-1 if descriptors is None else descriptors))


def lower_limit(descriptors):
    """Lowers the open-file limit to `descriptors` (left alone under the shim); returns what restores it."""
    saved = resource.getrlimit(resource.RLIMIT_NOFILE)
    if not SHIMMED:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(descriptors, saved[1]), saved[1]))
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, saved)


def take_descriptors(leave_free):
    """Opens /dev/null until the open-file limit is reached, then closes `leave_free` of them again; returns
    the ones kept. Under the shim, leaves `leave_free` to be made instead."""
    if SHIMMED:
        pressure_budget(leave_free)
        return [None]
    taken = []
    while True:
        try:
            taken.append(os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC))
        except OSError:
            break
    for _ in range(min(leave_free, len(taken))):
        os.close(taken.pop())
    return taken


def free_descriptors(taken):
    if SHIMMED:
        pressure_budget(None)
    else:
        for fd in taken:
            os.close(fd)
    taken.clear()


def warmed(roster_path):
    """A client that has made one call, and what the process holds then."""
    client = client_from(roster_path)
    if (first := blocking_call(client, "warm")) != "ok":
        fail(f"the first call: {first}")
    gc.collect()
    return client, holdings()


def at_the_common_limit(held):
    """Lowers the open-file limit to 1024 (under the shim, leaves what `held` leaves of 1024 to be made); returns
    what restores it."""
    restore_limit = lower_limit(1024)
    if SHIMMED:
        pressure_budget(1024 - held["fds"])

    def restore():
        if SHIMMED:
            pressure_budget(None)
        restore_limit()
    return restore


def run_threads(work, indices, what):
    """Runs `work(i)` for each of `indices` on a thread of its own, all at once, and waits for them to end."""
    threads = [threading.Thread(target=work, args=(i,)) for i in indices]
    for t in threads:
        t.start()
    for t in threads:
        t.join(CALL_PATIENCE)
        if t.is_alive():
            fail(f"a thread of the {what} still calling after {CALL_PATIENCE:.0f} s")


def all_replies(outcomes, what):
    wrong = [o for o in outcomes if o != "ok"]
    if wrong:
        fail(f"{len(wrong)} of {len(outcomes)} {what}: {wrong[0]}")


# -- the scenarios

def burst(roster_path, count):
    """`count` threads, released together, one blocking call each."""
    count = int(count)
    client, before = warmed(roster_path)
    start = threading.Barrier(count)
    outcomes = []

    def work(i):
        start.wait()
        outcomes.append(blocking_call(client, f"b{i}"))

    run_threads(work, range(count), "burst")
    all_replies(outcomes, "calls of the burst")
    after = settled()
    show("before", before)
    show("after", after)
    # For the figures: what the C library's allocator still keeps of the freed memory, handed back.
    ctypes.CDLL(None).malloc_trim(0)
    show("trimmed", holdings())
    say(f"calls {len(outcomes)}")
    say("done")


def limit(roster_path, warm):
    warm = warm == "1"
    client = client_from(roster_path)
    veteran = Veteran()
    loop = asyncio.new_event_loop()  # its selector and wake-up sockets are made before the limit
    if warm:
        for where, outcome in (("main", blocking_call(client, "warm-main")),
                               ("veteran", veteran.run(blocking_call, client, "warm-veteran"))):
            if outcome != "ok":
                fail(f"the first call on the {where} thread: {outcome}")
    gc.collect()
    restore_limit = lower_limit(descriptor_kinds()[0] + 64)
    calls = []
    for name, model in (("whole", WHOLE_MODEL), ("fresh", FRESH_MODEL)):
        calls += [
            (f"new thread {name}", lambda m, model=model: on_new_thread(blocking_call, client, m, model)),
            (f"veteran {name}", lambda m, model=model: veteran.run(blocking_call, client, m, model)),
            (f"awaitable {name}", lambda m, model=model: awaitable_call(loop, client, m, model)),
        ]
    calls.append(("two candidates", lambda m: on_new_thread(blocking_call, client, m, [FRESH_MODEL, SPARE_MODEL])))
    errors = 0
    for free in FREE_COUNTS:
        taken = take_descriptors(free)
        under = [(name, make(f"{name}-{free}")) for name, make in calls]
        free_descriptors(taken)
        for name, outcome in under:
            say(f"free {free} {name}: {outcome}")
            if not acceptable_under_pressure(outcome, 2 if name == "two candidates" else 1):
                fail(f"under the limit with {free} free, {name}: {outcome}")
            errors += outcome != "ok"
        for name, make in calls:
            if (outcome := make(f"{name}-{free}-after")) != "ok":
                fail(f"after the descriptors were freed ({free} had been free), {name}: {outcome}")
    say(f"errors {errors} of {len(FREE_COUNTS) * len(calls)}")
    restore_limit()
    loop.close()
    say("done")


def crowd(roster_path, count):
    """`count` threads calling at once under a limit of 1024 descriptors."""
    count = int(count)
    client, before = warmed(roster_path)
    restore_limit = at_the_common_limit(before)
    start = threading.Barrier(count)
    outcomes = []

    def work(i):
        start.wait()
        outcomes.append(blocking_call(client, f"c{i}"))

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + CALL_PATIENCE
    for t in threads:
        t.join(max(0.0, deadline - time.monotonic()))
        if t.is_alive():
            fail(f"{sum(t.is_alive() for t in threads)} threads still calling after {CALL_PATIENCE:.0f} s")
    wrong = [o for o in outcomes if not acceptable_under_pressure(o)]
    if wrong:
        fail(f"{len(wrong)} of {count} calls: {wrong[0]}")
    say(f"replies {outcomes.count('ok')} errors {count - outcomes.count('ok')}")
    restore_limit()
    if (after_call := blocking_call(client, "after")) != "ok":
        fail(f"the call after the crowd: {after_call}")
    after = settled()
    show("before", before)
    show("after", after)
    say("done")


def pool(roster_path, count):
    """A pool of `count` threads at a limit of 1024 descriptors, calling in rounds, then idle."""
    count = int(count)
    client, before = warmed(roster_path)
    restore_limit = at_the_common_limit(before)
    # Each round starts and ends with every thread and the main one at the barrier; then once more for the idle
    # pool to be counted, and once to let it go.
    barrier = threading.Barrier(count + 1, timeout=CALL_PATIENCE)
    outcomes = []

    def work(i):
        try:
            for r in range(POOL_ROUNDS):
                barrier.wait()
                outcomes.append(blocking_call(client, f"p{i}-{r}"))
                barrier.wait()
            barrier.wait()
            barrier.wait()
        except threading.BrokenBarrierError:
            pass

    threads = [threading.Thread(target=work, args=(i,), daemon=True) for i in range(count)]
    for t in threads:
        t.start()
    try:
        for _ in range(POOL_ROUNDS):
            barrier.wait()
            barrier.wait()
        barrier.wait()
    except threading.BrokenBarrierError:
        fail(f"a round of the pool still calling after {CALL_PATIENCE:.0f} s")
    # Counted with the limit as it was: a process that holds too many cannot even list them under it.
    restore_limit()
    idle = settled()
    show("idle", idle)
    barrier.wait()
    for t in threads:
        t.join(CALL_PATIENCE)
    say(f"failed {sum(o != 'ok' for o in outcomes)} of {len(outcomes)}")
    all_replies(outcomes, "calls of the pool")
    if idle["events"] > IDLE_EVENTS:
        fail(f"the idle pool holds {idle['events']} event descriptors, more than {IDLE_EVENTS}")
    say("done")


def churn(roster_path, count):
    """`count` short-lived threads, CHURN_WAVE at a time, each a blocking call and a stream read in part."""
    count = int(count)
    client, before = warmed(roster_path)
    outcomes = []

    def work(i):
        outcomes.append(blocking_call(client, f"w{i}"))
        outcomes.append(first_chunk(client, f"s{i}"))

    for wave in range(0, count, CHURN_WAVE):
        run_threads(work, range(wave, min(count, wave + CHURN_WAVE)), "churn")
    all_replies(outcomes, "calls and streams of the churn")
    after = settled()
    show("before", before)
    show("after", after)
    if after["events"] > IDLE_EVENTS:
        fail(f"{after['events']} event descriptors held after the churn, more than {IDLE_EVENTS}")
    say(f"calls {len(outcomes)}")
    say("done")


# Run by `inherit` with the descriptors the program it runs inherited: prints the sockets among them.
LIST_SOCKETS = r"""
import json, os
found = []
for fd in os.listdir("/proc/self/fd"):
    try:
        if os.readlink(f"/proc/self/fd/{fd}").startswith("socket:"):
            found.append(int(fd))
    except OSError:
        pass
print(json.dumps(sorted(found)))
"""


def inherit(roster_path, count):
    """A client built and used with `count` descriptors open; then a program run that inherits what it may."""
    count = int(count)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard < count + 256:
        fail(f"the hard limit of {hard} descriptors leaves no room for {count}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, count + 256), hard))
    opened = [os.open("/dev/null", os.O_RDONLY | os.O_CLOEXEC) for _ in range(count - descriptor_kinds()[0])]
    for fd in opened[::97]:
        os.close(fd)
    client = client_from(roster_path)
    if (outcome := blocking_call(client, "inherit")) != "ok":
        fail(f"the call: {outcome}")
    import subprocess
    listed = subprocess.run([sys.executable, "-c", LIST_SOCKETS], close_fds=False, capture_output=True, text=True,
                            check=True)
    inherited = json.loads(listed.stdout)
    say(f"open {descriptor_kinds()[0]} sockets {descriptor_kinds()[2]}")
    say(f"inherited {inherited}")
    if inherited:
        fail(f"the program run inherited the sockets {inherited}")
    say("done")


SCENARIOS = {f.__name__: f for f in (burst, limit, crowd, pool, inherit, churn)}

if __name__ == "__main__":
    name, roster_arg, *rest = sys.argv[1:]
    SCENARIOS[name](roster_arg, *rest)
