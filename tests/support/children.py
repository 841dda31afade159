"""What the tests that run programs in fresh processes share."""
import os
import signal
import subprocess
import sys

import _norvane
import pytest

# Texts in a child's stderr that fail its run whatever its exit status.
FATAL_TEXTS = ("Fatal Python error", "terminate called", "Segmentation fault")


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


def run_child(argv, env, timeout):
    """Runs `argv` in a session of its own, killing the whole session after `timeout` seconds. Returns its stdout,
    its stderr and its problems: the time limit reached, an exit status other than 0, a signal, fatal texts."""
    process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        out, err = process.communicate(timeout=timeout)
        problems = []
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        problems = [f"still running after {timeout:.0f} s"]
    code = process.returncode
    if code and not problems:
        problems.append(f"killed by {signal.Signals(-code).name}" if code < 0 else f"exit status {code}")
    problems += [repr(fatal) for fatal in FATAL_TEXTS if fatal in err]
    return out, err, problems
