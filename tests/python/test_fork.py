"""Forking after calls: a child never uses what it inherited of the parent's calls, and both go on working.

Each scenario (tests/support/fork_scenarios.py) runs in a fresh process, many times, several at once, against
one loopback provider that echoes each request's marker and the number of the connection it came on; each run
under a path prefix of its own. A run fails when it prints `FAIL`, exits with a non-zero status or a signal,
prints a fatal interpreter error, does not print `done`, or is still running after RUN_TIMEOUT seconds.
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import exit_scenarios, fork_scenarios
from support.chat import chunk, json_reply, reply_body
from support.children import child_environment, fail_on_problems, run_child
from support.fake_provider import FakeProvider
from support.sanitizers import forks_while_threads_allocate

RUN_TIMEOUT = 30.0
PARALLEL = max(2, min(4, os.cpu_count() or 2))

SCENARIO_FILE = fork_scenarios.__file__
WHOLE_PATH = exit_scenarios.WHOLE_PATH
STREAM_PATH = exit_scenarios.STREAM_PATH
ECHO = "{{content}}@{{connection}}"


@pytest.fixture(scope="module")
def upstream():
    with FakeProvider(backlog=1024) as provider:
        yield provider


def echo_replies():
    """Every request answered with its marker and connection; whole replies after a short delay, so that calls
    made together overlap and calls in flight are common."""
    whole = json_reply(reply_body(ECHO), head_delay=0.02, echo=True, repeat=-1)
    tail = "".join(f"data: {event}\n\n" for event in [chunk("tail"), "[DONE]"])
    stream = {"headers": [["content-type", "text/event-stream"]], "body": f"data: {chunk(ECHO)}\n\n", "echo": True,
              "pieces": [{"sleep": fork_scenarios.STREAM_PAUSE}, {"text": tail}], "repeat": -1}
    return {WHOLE_PATH: whole, STREAM_PATH: stream}


def run_once(upstream, directory, scenario, run):
    tag = f"{scenario}-{run}"
    roster = os.path.join(directory, f"{tag}.yaml")
    with open(roster, "w") as out:
        out.write(exit_scenarios.roster(f"{upstream.url}/{tag}"))
    for path, reply in echo_replies().items():
        upstream.script(f"/{tag}{path}", reply)
    argv = [sys.executable, SCENARIO_FILE, scenario, roster, str(run)]
    out, err, problems = run_child(argv, child_environment(), RUN_TIMEOUT)
    problems += [line for line in out.splitlines() if line.startswith("FAIL")]
    if "done" not in out.splitlines():
        problems.append("never printed 'done'")
    return {"run": run, "problems": problems, "stdout": out, "stderr": err}


def run_scenario(upstream, tmp_path, scenario, runs):
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda run: run_once(upstream, str(tmp_path), scenario, run), range(runs)))
    fail_on_problems(results)
    return results


def test_fork_after_calls(upstream, tmp_path):
    # Whether the parent's stream or pool is still busy at the fork varies with the machine's timing.
    results = run_scenario(upstream, tmp_path, "after_calls", runs=20)
    assert all("child ok on connections" in r["stdout"] for r in results)


@forks_while_threads_allocate
def test_fork_while_other_threads_call(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "while_busy", runs=24)
    assert all("child ok" in r["stdout"] for r in results)


def test_fork_while_a_worker_waits_to_deliver_a_result(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "worker_in_the_gate", runs=10)
    assert all("child ok" in r["stdout"] for r in results)


def test_multiprocessing_with_the_fork_start_method(upstream, tmp_path):
    run_scenario(upstream, tmp_path, "multiprocessing_fork", runs=8)


def test_idle_descriptors_through_fork_generations(upstream, tmp_path):
    results = run_scenario(upstream, tmp_path, "generations", runs=8)
    for r in results:
        lines = [line for line in r["stdout"].splitlines() if "idle event descriptors" in line]
        assert len(lines) == fork_scenarios.GENERATIONS, r["stdout"]
