"""What the tests that run programs in fresh processes share."""
import os
import sys

import _norvane
import pytest


def child_environment(**extra):
    """The environment of a child process that imports the very module under test, with `extra` added."""
    module_dir = os.path.dirname(os.path.abspath(_norvane.__file__))
    path = [module_dir] + [p for p in sys.path if p and p != module_dir]
    env = {k: v for k, v in os.environ.items() if k != "NORVANE_SPECS"}
    return {**env, "PYTHONPATH": os.pathsep.join(path), "PYTHONFAULTHANDLER": "1", **extra}


def fail_on_problems(results):
    """Fails the test when any run of a scenario found problems: every failed run's problems, and the tail of the
    first one's output. Each result holds its `run` number, its `problems`, its `stdout` and its `stderr`."""
    failed = [r for r in results if r["problems"]]
    if failed:
        first = failed[0]
        summary = "; ".join(f"run {r['run']}: {', '.join(r['problems'])}" for r in failed)
        pytest.fail(f"{len(failed)} of {len(results)} runs failed: {summary}\n"
                    f"--- run {first['run']} stdout (tail)\n{first['stdout'][-1500:]}\n"
                    f"--- run {first['run']} stderr (tail)\n{first['stderr'][-3000:]}", pytrace=False)
