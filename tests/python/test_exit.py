"""Leaving with work in flight: programs that end while calls are pending must exit cleanly, every time.

Each scenario (tests/support/exit_scenarios.py) runs RUNS times, each in a fresh process, several at once; one
loopback provider serves them all, each run under a path prefix of its own. A run fails when it exits with a
non-zero status or a signal, prints a fatal interpreter error or `terminate called`, does not reach its own end,
or hangs: more than EXIT_HANG seconds between the end of its work and the end of the process, or RUN_TIMEOUT
seconds in all. The races these guard against show in a fraction of runs, hence the repetition.
"""
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import churn_scenarios, exit_scenarios
from support.chat import chunk, echo_stream, echo_whole, json_reply, reply_body
from support.children import child_environment, fail_on_problems, run_child
from support.fake_provider import FakeProvider

RUNS = 20
RUN_TIMEOUT = 10.0
EXIT_HANG = 5.0
PARALLEL = max(2, min(6, os.cpu_count() or 2))

SUPPORT = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "support")
SCENARIO_FILE = os.path.join(SUPPORT, "exit_scenarios.py")
HOST_SOURCE = os.path.join(SUPPORT, "exit_host.c")

WHOLE_PATH = exit_scenarios.WHOLE_PATH
STREAM_PATH = exit_scenarios.STREAM_PATH


@pytest.fixture(scope="module")
def upstream():
    # Its own provider, with a backlog for the thousands of connections a burst of runs opens at once: several
    # listening sockets, as the kernel queues at most net.core.somaxconn connections on each.
    with FakeProvider(backlog=4096, listeners=4) as provider:
        yield provider


# -- replies ------------------------------------------------------------------------------------------------

def whole(content="late", delay=0.0, repeat=1):
    return json_reply(reply_body(content), head_delay=delay, repeat=repeat)


def stream(pause=0.0):
    """A stream whose first chunk comes at once and the rest after `pause` seconds."""
    rest = "".join(f"data: {event}\n\n" for event in [chunk("b"), "[DONE]"])
    pieces = [{"sleep": pause}] if pause else []
    return {"sse": [chunk("a")], "pieces": pieces + [{"text": rest}]}


def spread(count, low, high, run):
    """`count` delays spread over [low, high], shifted a little by the run's index."""
    shift = 0.03 * (run % 5)
    step = (high - low) / max(1, count - 1)
    return [round(low + shift + k * step, 3) for k in range(count)]


def storm_replies(run, roster):
    # Far slower than any of the calls' timeouts: every call ends by cancellation.
    calls = exit_scenarios.STORM_CALLS
    held = {**whole(delay=30, repeat=calls), "mark": exit_scenarios.held_mark(roster)}
    return {WHOLE_PATH: [whole(delay=30, repeat=calls)], exit_scenarios.HELD_PATH: [held]}


def readme_replies(run):
    path = "/v1/chat/completions"
    return {path: [whole("Hello"), stream(), whole("Hello"), stream()]}


def daemon_replies(run):
    return {
        WHOLE_PATH: [whole(delay=d) for d in spread(exit_scenarios.DAEMON_CALLERS, 0.1, 0.8, run)],
        STREAM_PATH: [stream(pause=d) for d in spread(exit_scenarios.DAEMON_READERS, 0.1, 0.8, run)],
    }


def in_flight_replies(run):
    return {WHOLE_PATH: [whole(delay=d) for d in spread(exit_scenarios.LEFT_IN_FLIGHT_CALLS, 0.05, 1.2, run)]}


def exit_hook_replies(run):
    return {WHOLE_PATH: [whole("late", delay=0.05)], STREAM_PATH: [stream(pause=0.05)]}


def closed_loop_replies(run):
    calls = exit_scenarios.CLOSED_LOOPS * exit_scenarios.CLOSED_LOOP_CALLS
    return {WHOLE_PATH: [whole(delay=d) for d in spread(calls, 0.0, 0.1, run)]}


def embedded_replies(run):
    calls = exit_scenarios.DAEMON_CALLERS + exit_scenarios.EMBEDDED_CALLS
    return {
        WHOLE_PATH: [whole(delay=d) for d in spread(calls, 0.2, 1.0, run)],
        STREAM_PATH: [stream(pause=d) for d in spread(exit_scenarios.DAEMON_READERS, 0.2, 1.0, run)],
    }


# -- running and judging ------------------------------------------------------------------------------------

def roster_path(directory, scenario, run):
    return os.path.join(str(directory), f"{scenario}-{run}.yaml")


def run_once(upstream, directory, scenario, run, replies, roster_text, command, end_marker, extra_env):
    tag = f"{scenario}-{run}"
    base_url = f"{upstream.url}/{tag}"
    roster = roster_path(directory, scenario, run)
    with open(roster, "w") as out:
        out.write(roster_text(base_url))
    for path, queued in replies(run).items():
        upstream.script(f"/{tag}{path}", *queued)
    argv = command + [SCENARIO_FILE, scenario, roster, str(run)]
    env = child_environment(**{k: v.format(roster=roster) for k, v in extra_env.items()})
    started = time.time()
    out, err, problems = run_child(argv, env, RUN_TIMEOUT)
    ended = time.time()
    marks = re.findall(rf"^{end_marker} (\d+\.\d+)$", out, re.M)
    if not marks:
        problems.append(f"never printed {end_marker!r}")
    elif ended - float(marks[-1]) > EXIT_HANG:
        problems.append(f"took {ended - float(marks[-1]):.1f} s to exit")
    return {"run": run, "problems": problems, "stdout": out, "stderr": err, "seconds": ended - started}


def run_scenario(upstream, tmp_path, scenario, replies, roster_text=exit_scenarios.roster,
                 command=(sys.executable,), end_marker="exiting", extra_env=None, runs=RUNS):
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(
            lambda run: run_once(upstream, str(tmp_path), scenario, run, replies, roster_text, list(command),
                                 end_marker, extra_env or {}),
            range(runs)))
    fail_on_problems(results)
    return results


def arrived(upstream, scenario, results, enough):
    """How many requests of each run of `scenario` reached the provider, by run index, once every run has
    `enough` of them (or after a while: the provider may still be reading what the last runs sent)."""
    def counts():
        seen = {}
        for r in upstream.requests():
            tag, _, _ = r["path"].lstrip("/").partition("/")
            name, _, run = tag.rpartition("-")
            if name == scenario:
                seen[int(run)] = seen.get(int(run), 0) + 1
        return seen

    deadline = time.monotonic() + 10
    while True:
        seen = counts()
        if all(seen.get(r["run"], 0) >= enough for r in results) or time.monotonic() > deadline:
            return seen
        time.sleep(0.05)


# -- asyncio programs that cancel their calls ---------------------------------------------------------------

def test_cancelled_awaitable_calls_then_asyncio_run_returns(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "cancel_storm",
                           lambda run: storm_replies(run, roster_path(tmp_path, "cancel_storm", run)))
    calls = exit_scenarios.STORM_CALLS
    for r in results:
        assert f"cancelled {calls} of {calls}" in r["stdout"]
        # The held calls were in flight upstream when they were cancelled, not refused before they left.
        assert "the upstream was serving the held calls at the cancel" in r["stdout"], r["stdout"]


def test_the_readme_snippet(upstream, tmp_path):
    # Its race shows in fewer runs than the others', and a run is quick: more of them.
    results = run_scenario(upstream, tmp_path, "readme_snippet", readme_replies,
                           roster_text=exit_scenarios.readme_roster, extra_env={"NORVANE_SPECS": "{roster}"},
                           runs=2 * RUNS)
    counts = arrived(upstream, "readme_snippet", results, 4)
    for r in results:
        assert "reply Hello" in r["stdout"]
        assert counts.get(r["run"]) == 4


# -- replies arriving while the interpreter finalises --------------------------------------------------------

def test_daemon_threads_blocked_in_calls(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "daemon_threads", daemon_replies)
    counts = arrived(upstream, "daemon_threads", results, exit_scenarios.DAEMON_READERS)
    for r in results:
        assert "blocked" in r["stdout"]
        assert counts.get(r["run"], 0) >= exit_scenarios.DAEMON_READERS


def churn_replies(run):
    streams = {path: [echo_stream(n, churn_scenarios.STREAM_PAUSE)] for n, path in churn_scenarios.STREAM_PATHS.items()}
    return {churn_scenarios.WHOLE_PATH: [echo_whole(delay=0.002)], **streams}


@pytest.mark.parametrize("scenario", ["churning_daemons_at_return", "churning_daemons_at_sys_exit"])
def test_daemon_threads_calling_one_after_another(upstream, tmp_path, scenario):
    # Each daemon thread checks every reply it gets; exiting with status 0 is the rest.
    results = run_scenario(upstream, tmp_path, scenario, churn_replies, roster_text=churn_scenarios.roster)
    for r in results:
        assert f"churning {churn_scenarios.THREADS}" in r["stdout"].splitlines()


@pytest.mark.parametrize("scenario", ["loop_left_in_flight", "loop_in_daemon_thread"])
def test_awaitable_calls_completing_during_finalisation(upstream, tmp_path, scenario):
    results = run_scenario(upstream, tmp_path, scenario, in_flight_replies)
    counts = arrived(upstream, scenario, results, 1)
    for r in results:
        assert f"in flight {exit_scenarios.LEFT_IN_FLIGHT_CALLS}" in r["stdout"]
        assert counts.get(r["run"])


def test_awaitable_calls_from_an_exit_handler_that_runs_after_norvanes_own(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "awaitable_calls_in_exit_hook", exit_hook_replies)
    for r in results:
        assert "at exit late ab" in r["stdout"]


def test_loops_closed_with_completions_in_flight(upstream, tmp_path):
    # Every future was cancelled before its loop closed: nothing may be reported, nothing may crash.
    results = run_scenario(upstream, tmp_path, "loops_closed_in_flight", closed_loop_replies)
    for r in results:
        assert f"closed {exit_scenarios.CLOSED_LOOPS}" in r["stdout"]
        assert "Exception ignored" not in r["stderr"] and "Traceback" not in r["stderr"], r["stderr"][-2000:]


NESTED_EXIT = """
import asyncio, atexit, json, _norvane
client = _norvane.Client(json.dumps({}))
depth = []

class Loop(asyncio.SelectorEventLoop):
    def create_future(self):
        # Reached from inside a call of ours; one level deeper the exit handlers run, norvane's among them.
        depth.append(1)
        if len(depth) == 1:
            try:
                client.async_chat_completions("{}")
            except Exception:
                pass
        else:
            atexit._run_exitfuncs()
        return super().create_future()

async def main():
    client.async_chat_completions("{}").cancel()

loop = Loop()
loop.run_until_complete(main())
print("returned", flush=True)
"""


def test_exit_handlers_run_from_inside_nested_calls_do_not_wait_for_ever():
    # The gate's exit handler waits until no other thread holds a pass; the thread running it may hold several
    # nested ones of its own.
    done = subprocess.run([sys.executable, "-c", NESTED_EXIT], capture_output=True, text=True, timeout=RUN_TIMEOUT,
                          env=child_environment())
    assert "returned" in done.stdout, done.stderr[-2000:]


PARKED_AT_EXIT = """
import atexit, builtins, sys, threading, time

def at_exit():
    time.sleep(0.5)  # the second caller, woken as the first one's making fails, goes as far as it can meanwhile
    try:
        client.async_chat_completions("{}")
    except RuntimeError as e:  # asyncio's, once the objects are made: there is no running loop
        print("at exit:", e, flush=True)

atexit.register(at_exit)  # before norvane registers its own, so it runs after it
import json, _norvane
client = _norvane.Client(json.dumps({}))
# A thread keeps the GIL until it waits for something: the second caller is inside its call before this thread
# goes on.
sys.setswitchinterval(60)

holding, entering, exiting = threading.Event(), threading.Event(), threading.Event()
atexit.register(exiting.set)  # runs just before norvane's exit handler
main_thread = threading.main_thread().ident
real_import = builtins.__import__

def held_import(name, *args, **kwargs):
    # The first caller's making of the asyncio objects waits here until norvane's exit handler has closed the
    # gate (the main thread runs no Python while inside it), then fails.
    if name == "asyncio" and threading.current_thread().name == "first":
        holding.set()
        exiting.wait()
        while main_thread in sys._current_frames():
            time.sleep(0.01)
        raise ImportError("held back")
    return real_import(name, *args, **kwargs)

builtins.__import__ = held_import

def first():
    try:
        client.async_chat_completions("{}")
    except ImportError:
        pass

def second():
    entering.set()
    try:
        client.async_chat_completions("{}")
    except RuntimeError:
        pass

threading.Thread(target=first, name="first", daemon=True).start()
holding.wait()
threading.Thread(target=second, daemon=True).start()
entering.wait()
print("returned", flush=True)
"""


def test_threads_parked_at_exit_while_the_asyncio_objects_are_made_hold_no_later_caller_up():
    # Two threads make their first awaitable calls at once and both are parked at exit; an exit handler that
    # runs after norvane's then makes the asyncio objects itself.
    done = subprocess.run([sys.executable, "-c", PARKED_AT_EXIT], capture_output=True, text=True,
                          timeout=RUN_TIMEOUT, env=child_environment())
    assert "at exit: no running event loop" in done.stdout, done.stderr[-2000:]
    assert done.returncode == 0, done.stderr[-2000:]


# -- an embedding application that finalises Python and goes on --------------------------------------------

def embedding_flags():
    """Compiler and linker flags for a program that embeds this interpreter, or None without its headers."""
    paths = sysconfig.get_paths()
    if not os.path.exists(os.path.join(paths["include"], "Python.h")):
        return None
    var = sysconfig.get_config_var
    flags = [f"-I{paths['include']}", f"-I{paths['platinclude']}"]
    for directory in (var("LIBDIR"), var("LIBPL")):
        if directory:
            flags.append(f"-L{directory}")
    flags.append(f"-lpython{var('LDVERSION')}")
    flags += (var("LIBS") or "").split() + (var("SYSLIBS") or "").split()
    if var("Py_ENABLE_SHARED"):
        flags.append(f"-Wl,-rpath,{var('LIBDIR')}")
    else:
        # A static interpreter must export its symbols to the extension modules it loads.
        flags += (var("LINKFORSHARED") or "").split()
    return flags


@pytest.fixture(scope="module")
def exit_host(tmp_path_factory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the embedding host")
    flags = embedding_flags()
    if flags is None:
        pytest.skip("no Python headers to build the embedding host")
    binary = str(tmp_path_factory.mktemp("host") / "exit_host")
    built = subprocess.run([compiler, "-O1", "-o", binary, HOST_SOURCE] + flags, capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return binary


def test_embedding_host_finalises_python_and_keeps_running(upstream, tmp_path, exit_host):
    home = sys.base_prefix if sys.base_prefix == sys.base_exec_prefix else \
        f"{sys.base_prefix}{os.pathsep}{sys.base_exec_prefix}"
    results = run_scenario(upstream, tmp_path, "embedded", embedded_replies, command=(exit_host,),
                           end_marker="host done", extra_env={"PYTHONHOME": home})
    counts = arrived(upstream, "embedded", results, exit_scenarios.DAEMON_READERS)
    for r in results:
        assert "finalised" in r["stdout"].splitlines()
        assert counts.get(r["run"], 0) >= exit_scenarios.DAEMON_READERS
