"""Trust files over a long-lived process: what clients read of them is kept within bounds once the last client
that used it is gone, a file rewritten in place is read again by the next client, however soon, a directory is
read as the client is built and never by its calls, and the process exits cleanly while clients over trust files
are built and dropped.

Each scenario (tests/support/trust_scenarios.py) runs in a fresh process, with throw-away CAs and loopback HTTPS
servers of its own. A run fails when it prints `FAIL`, exits with a non-zero status or a signal, prints a fatal
text, does not print `done` (`exiting` for the exit scenarios), or is still running after its time limit.
"""
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from support import trust_scenarios
from support.children import child_environment, fail_on_problems, run_child
from support.sanitizers import not_sanitized

RUN_TIMEOUT = 300.0
# A call made with the scenario's timeout, and the client's build, take far less.
DIRECTORY_RUN_TIMEOUT = 60.0
EXIT_RUNS = 24
EXIT_RUN_TIMEOUT = 60.0
PARALLEL = max(2, min(6, os.cpu_count() or 2))


def run(tmp_path, *args, timeout=RUN_TIMEOUT):
    argv = [sys.executable, trust_scenarios.__file__, args[0], str(tmp_path), *map(str, args[1:])]
    out, err, problems = run_child(argv, child_environment(), timeout)
    if "done" not in out.splitlines():
        problems.append("no `done`")
    problems += [line for line in out.splitlines() if line.startswith("FAIL")]
    fail_on_problems([{"run": 1, "problems": problems, "stdout": out, "stderr": err}])
    return out


def held(out, label):
    match = re.search(rf"^{label} rss_kib=(\d+) heap_kib=(-?\d+)$", out, re.MULTILINE)
    assert match, out
    return int(match[1]), int(match[2])


def test_clients_over_many_trust_files_each_trust_their_own(tmp_path):
    out = run(tmp_path, "churn", 12)
    assert "after 12 " in out


# What 60 clients over copies of the system bundle leave held: each file's certificates take most of a megabyte
# parsed, so one kept per file would leave tens of megabytes. The few stores built with last are kept (the
# first after the warm-up), and no more once they are.
@not_sanitized
def test_trust_files_used_once_and_dropped_leave_no_more_memory_held_than_the_stores_kept(tmp_path):
    out = run(tmp_path, "churn", 60, 20)
    _, heap_before = held(out, "before")
    _, heap_at_20 = held(out, "after 20")
    _, heap_at_60 = held(out, "after 60")
    if heap_before < 0:
        pytest.skip("the C library has no mallinfo2 to tell the heap in use")
    assert heap_at_60 - heap_before < 8192, out
    assert heap_at_60 - heap_at_20 < 2048, out


# A rewrite right after a client read the file, the size kept: on a file system whose clock ticks coarsely the
# stamp stays the same, and only the content tells. Every client must trust the CA the file holds when it is built.
def test_a_trust_file_rewritten_in_place_is_read_again_by_the_next_client(tmp_path):
    out = run(tmp_path, "rewrite", 8, 0)
    assert [line for line in out.splitlines() if line.startswith("round")] == [
        f"round {i} trusted" for i in range(1, 9)], out
    assert "missed 0 of 8" in out


# The directory is read as the client is built: a FIFO put under the CA's name afterwards, or the directory
# emptied, is never opened by a connection, and the client's first call trusts its server as it was built to.
@pytest.mark.parametrize("change", ["fifo", "emptied"])
def test_a_trust_directory_changed_after_the_build_leaves_the_calls_alone(tmp_path, change):
    out = run(tmp_path, "directory", change, timeout=DIRECTORY_RUN_TIMEOUT)
    assert "call trusted" in out.splitlines(), out


# Threads that build clients over trust files, or clients just dropped, as the process exits: whoever initialised
# OpenSSL first, nothing of it is used after its exit-time cleanup. The crashes this guards against show in a
# fraction of runs, hence the repetition.
@pytest.mark.parametrize("kind", ["daemons", "dropped"])
@pytest.mark.parametrize("first", ["python", "module"])
def test_exit_while_clients_over_trust_files_are_built_or_dropped(tmp_path, first, kind):
    def one(i):
        directory = tmp_path / f"run-{i}"
        directory.mkdir()
        argv = [sys.executable, trust_scenarios.__file__, "exit", str(directory), first, kind, str(i)]
        out, err, problems = run_child(argv, child_environment(), EXIT_RUN_TIMEOUT)
        if "exiting" not in out.splitlines():
            problems.append("no `exiting`")
        problems += [line for line in out.splitlines() if line.startswith("FAIL")]
        return {"run": i, "problems": problems, "stdout": out, "stderr": err}

    with ThreadPoolExecutor(PARALLEL) as pool:
        fail_on_problems(list(pool.map(one, range(EXIT_RUNS))))
