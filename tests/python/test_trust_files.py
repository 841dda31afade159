"""Trust files over a long-lived process: what clients read of them goes with the last client that used it, and a
file rewritten in place is read again by the next client, however soon.

Each scenario (tests/support/trust_scenarios.py) runs in a fresh process, with throw-away CAs and loopback HTTPS
servers of its own. A run fails when it prints `FAIL`, exits with a non-zero status or a signal, prints a fatal
text, does not print `done`, or is still running after RUN_TIMEOUT seconds.
"""
import re
import sys

import pytest

from support import trust_scenarios
from support.children import child_environment, fail_on_problems, run_child
from support.sanitizers import not_sanitized

RUN_TIMEOUT = 300.0


def run(tmp_path, *args):
    argv = [sys.executable, trust_scenarios.__file__, args[0], str(tmp_path), *map(str, args[1:])]
    out, err, problems = run_child(argv, child_environment(), RUN_TIMEOUT)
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
# parsed, so one kept per file would leave tens of megabytes.
@not_sanitized
def test_trust_files_used_once_and_dropped_leave_no_memory_held(tmp_path):
    out = run(tmp_path, "churn", 60, 20)
    _, heap_before = held(out, "before")
    _, heap_at_20 = held(out, "after 20")
    _, heap_at_60 = held(out, "after 60")
    if heap_before < 0:
        pytest.skip("the C library has no mallinfo2 to tell the heap in use")
    assert heap_at_60 - heap_before < 4096, out
    assert heap_at_60 - heap_at_20 < 2048, out


# A rewrite right after a client read the file, the size kept: on a file system whose clock ticks coarsely the
# stamp stays the same, and only the content tells. Every client must trust the CA the file holds when it is built.
def test_a_trust_file_rewritten_in_place_is_read_again_by_the_next_client(tmp_path):
    out = run(tmp_path, "rewrite", 8, 0)
    assert [line for line in out.splitlines() if line.startswith("round")] == [
        f"round {i} trusted" for i in range(1, 9)], out
    assert "missed 0 of 8" in out
