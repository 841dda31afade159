"""Threads that come and go around blocking calls on one client: every reply reaches its own caller, and nothing
a thread leaves behind when it ends is used after it has gone.

Each scenario (tests/support/churn_scenarios.py) runs in a fresh process, a few times, several at once, against
one loopback provider that echoes each request's marker; each run under a path prefix of its own. A run fails
when it prints `FAIL`, exits with a non-zero status or a signal, prints a fatal interpreter error, does not print
`done`, or is still running after RUN_TIMEOUT seconds (it is killed then). The faults these guard against show
as crashes within a second or so of churn, in most runs but not all, hence the repetition.
"""
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import churn_scenarios
from support.chat import echo_stream, echo_whole
from support.children import child_environment, fail_on_problems, run_child
from support.fake_provider import FakeProvider

RUNS = 3
RUN_TIMEOUT = 60.0
PARALLEL = 2


@pytest.fixture(scope="module")
def upstream():
    with FakeProvider(backlog=1024) as provider:
        yield provider


def run_once(upstream, directory, scenario, run):
    tag = f"{scenario}-{run}"
    roster = os.path.join(directory, f"{tag}.yaml")
    with open(roster, "w") as out:
        out.write(churn_scenarios.roster(f"{upstream.url}/{tag}"))
    upstream.script(f"/{tag}{churn_scenarios.WHOLE_PATH}", echo_whole(delay=0.002))
    for chunks, path in churn_scenarios.STREAM_PATHS.items():
        upstream.script(f"/{tag}{path}", echo_stream(chunks, churn_scenarios.STREAM_PAUSE))
    argv = [sys.executable, churn_scenarios.__file__, scenario, roster, str(run)]
    out, err, problems = run_child(argv, child_environment(), RUN_TIMEOUT)
    problems += [line for line in out.splitlines() if line.startswith("FAIL")][:3]
    if "done" not in out.splitlines():
        problems.append("never printed 'done'")
    return {"run": run, "problems": problems, "stdout": out, "stderr": err}


@pytest.mark.parametrize("scenario, calls", [
    ("short_lived_threads", churn_scenarios.ROUNDS * churn_scenarios.THREADS),
    ("long_lived_threads", churn_scenarios.THREADS * churn_scenarios.CALLS_PER_THREAD),
])
def test_threads_calling_on_one_client(upstream, tmp_path, scenario, calls):
    with ThreadPoolExecutor(PARALLEL) as pool:
        results = list(pool.map(lambda run: run_once(upstream, str(tmp_path), scenario, run), range(RUNS)))
    fail_on_problems(results)
    for r in results:
        assert f"calls {calls}" in r["stdout"].splitlines()
    # Every call went upstream: none was answered from anywhere else.
    arrived = [q for q in upstream.requests() if q["path"].startswith(f"/{scenario}-")]
    assert len(arrived) == RUNS * calls
