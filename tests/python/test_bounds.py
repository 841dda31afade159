"""Bounded under pressure: a call that cannot get a descriptor fails with a clear error and the process goes on,
a thread that has called holds none of the library's descriptors once its call has returned, and the few kept for
the next calls are bounded whatever the number of threads.

Each scenario (tests/support/bounds_scenarios.py) runs in a fresh process, a few times, several at once, against
two loopback providers that echo each request's marker (the second closes every connection after its reply, so
each of its calls opens one); each run under a path prefix of its own. A run fails when it prints `FAIL`, exits
with a non-zero status or a signal, prints a fatal text (an abort: "terminate called"), does not print `done`,
or is still running after RUN_TIMEOUT seconds (a call that never ends).
"""
import os
import re
import resource
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import bounds_scenarios, sanitizers
from support.chat import echo_stream, echo_whole
from support.children import child_environment, fail_on_problems, run_child
from support.fake_provider import FakeProvider

RUNS = 3
RUN_TIMEOUT = 120.0
PARALLEL = 2
SHIM_SOURCE = os.path.join(os.path.dirname(bounds_scenarios.__file__), "fd_pressure.c")
# Connections a client keeps for later calls (limits::kMaxIdleConnections): a burst of calls may leave that many.
KEPT_CONNECTIONS = 256


@pytest.fixture(scope="module")
def upstreams():
    with FakeProvider(backlog=1024) as kept, FakeProvider(backlog=1024) as fresh:
        yield kept, fresh


@pytest.fixture(scope="module")
def pressure_shim(tmp_path_factory):
    """Under the sanitizers, fd_pressure.c built as a library to preload into the scenarios that take every
    descriptor: UBSan's vptr check opens a pipe for every check its cache misses and, at the real open-file
    limit, reports a valid object as invalid (fatal, as the sanitized build recovers from nothing). The shim
    makes the C library's calls fail instead, and leaves the sanitizers' own system calls alone. None otherwise."""
    if not sanitizers.LOGS:
        return None
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the descriptor shim the sanitized runs need")
    library = str(tmp_path_factory.mktemp("shim") / "fd_pressure.so")
    built = subprocess.run([compiler, "-O1", "-shared", "-fPIC", "-o", library, SHIM_SOURCE, "-ldl"],
                           capture_output=True, text=True)
    assert built.returncode == 0, built.stderr
    return library


def pressed_environment(scenario, shim):
    env = child_environment()
    if shim and scenario != "burst":
        # After the sanitizers' runtimes, which must come first.
        env["LD_PRELOAD"] = f"{env.get('LD_PRELOAD', '')} {shim}".strip()
        env["NORVANE_PRESSURE_SHIM"] = "1"
    return env


def run_once(upstreams, directory, scenario, arg, run, shim=None):
    kept, fresh = upstreams
    tag = f"{scenario}-{arg}-{run}"
    roster = os.path.join(directory, f"{tag}.yaml")
    with open(roster, "w") as out:
        out.write(bounds_scenarios.roster(f"{kept.url}/{tag}", f"{fresh.url}/{tag}"))
    for name, _ in bounds_scenarios.MODELS:
        reply = echo_whole()
        upstream = kept
        if name == "stream":
            reply = echo_stream(bounds_scenarios.STREAM_CHUNKS, 0.0)
        if name == "fresh":
            reply.update(bounds_scenarios.FRESH_REPLY_FIELDS)
            upstream = fresh
        upstream.script(f"/{tag}/{name}/v1/chat/completions", reply)
    argv = [sys.executable, bounds_scenarios.__file__, scenario, roster, str(arg)]
    out, err, problems = run_child(argv, pressed_environment(scenario, shim), RUN_TIMEOUT)
    problems += [line for line in out.splitlines() if line.startswith("FAIL")][:3]
    if "done" not in out.splitlines():
        problems.append("never printed 'done'")
    return {"run": run, "problems": problems, "stdout": out, "stderr": err}


def run_scenario(upstreams, tmp_path, scenario, arg, runs=RUNS, shim=None):
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda run: run_once(upstreams, str(tmp_path), scenario, arg, run, shim),
                                range(runs)))
    fail_on_problems(results)
    return results


def holdings(stdout, label):
    """The figures of the line `label fds=.. events=.. sockets=.. rss_kib=..`."""
    line = next(line for line in stdout.splitlines() if line.startswith(f"{label} "))
    return {key: int(value) for key, value in re.findall(r"(\w+)=(\d+)", line)}


def assert_given_back(stdout):
    """What stays once the threads have called: the event descriptors (epoll, eventfd, timerfd) of the caller
    contexts kept for the next calls, bounded whatever the number of threads, and the client's kept connections;
    nothing else."""
    before, after = holdings(stdout, "before"), holdings(stdout, "after")
    assert after["events"] <= bounds_scenarios.IDLE_EVENTS, (before, after)
    others = lambda held: held["fds"] - held["sockets"] - held["events"]  # noqa: E731
    assert others(after) <= others(before), (before, after)
    assert after["sockets"] <= before["sockets"] + KEPT_CONNECTIONS, (before, after)


def test_a_burst_of_threads_gives_back_what_they_held(upstreams, tmp_path):
    """300 threads, one blocking call each at once: once they have ended, what stays is bounded (the caller
    contexts kept idle) and no more."""
    for r in run_scenario(upstreams, tmp_path, "burst", 300):
        assert "calls 300" in r["stdout"].splitlines()
        assert_given_back(r["stdout"])


@pytest.mark.parametrize("warm", [1, 0], ids=["after-calls", "first-calls"])
def test_calls_at_the_descriptor_limit_fail_cleanly_and_later_calls_work(upstreams, tmp_path, warm, pressure_shim):
    """The open-file limit reached (every descriptor taken, then 1 to 8 left free): a blocking call from a new
    thread, one from a thread that called before and an awaitable call, on a kept connection and on a new one,
    are each a reply or a `connection_error` naming "Too many open files"; never an abort or a call that does
    not end. Once the descriptors are freed, every call works. With warm 0 the runtime itself starts under the
    limit."""
    for r in run_scenario(upstreams, tmp_path, "limit", warm, shim=pressure_shim):
        lines = r["stdout"].splitlines()
        under = [line for line in lines if line.startswith("free ")]
        assert len(under) == len(bounds_scenarios.FREE_COUNTS) * 7, under
        # With every descriptor taken, a call that needs a new connection cannot have one.
        assert any(line.startswith("free 0 new thread fresh: error connection_error:") for line in under), under


def test_a_crowd_under_the_limit_gets_replies_or_clean_errors(upstreams, tmp_path, pressure_shim):
    """400 threads calling at once under a limit of 1024 descriptors (more than their contexts and connections
    could have): each call a reply or a clean error, none left waiting, a call afterwards works, and what the
    threads held is given back."""
    for r in run_scenario(upstreams, tmp_path, "crowd", 400, shim=pressure_shim):
        assert any(line.startswith("replies ") for line in r["stdout"].splitlines())
        assert_given_back(r["stdout"])


@pytest.mark.parametrize("workers", [300, 600])
def test_a_thread_pool_calling_in_rounds_works_at_the_common_limit(upstreams, tmp_path, workers):
    """A pool of 300 or 600 threads that stay, each calling in every round, all at once, under a limit of 1024
    descriptors: every call is a reply (a blocking call costs its connection, and a caller context only while
    it runs, of which there are a bounded number), and the idle pool holds no more than the few event
    descriptors kept for the next calls. The real limit under the sanitizers too: it is never reached (the
    descriptor shim could not stand for it, as it counts every descriptor made, closed ones too)."""
    for r in run_scenario(upstreams, tmp_path, "pool", workers, runs=2):
        assert f"failed 0 of {workers * bounds_scenarios.POOL_ROUNDS}" in r["stdout"].splitlines()
        assert holdings(r["stdout"], "idle")["events"] <= bounds_scenarios.IDLE_EVENTS


def test_short_lived_threads_calling_and_streaming_leave_a_bounded_few(upstreams, tmp_path):
    """1,000 short-lived threads, 50 at a time, each a blocking call and a stream read in part and dropped: every
    reply right, and what stays is the caller contexts kept idle and the client's kept connections."""
    for r in run_scenario(upstreams, tmp_path, "churn", 1000):
        assert "calls 2000" in r["stdout"].splitlines()
        assert_given_back(r["stdout"])


@pytest.mark.parametrize("descriptors", [0, 10000])
def test_a_client_built_among_many_descriptors_leaves_no_socket_to_a_program_run(upstreams, tmp_path, descriptors):
    """A client built (and used) with none or 10,000 descriptors open, some of them closed again: a program the
    process then runs, inheriting every descriptor not marked close-on-exec, gets no socket; curl's wake-up pair
    among them."""
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < descriptors + 256:
        pytest.skip(f"the hard limit leaves no room for {descriptors} descriptors")
    for r in run_scenario(upstreams, tmp_path, "inherit", descriptors, runs=1):
        assert "inherited []" in r["stdout"].splitlines()
