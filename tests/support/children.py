"""What the tests that run programs in fresh processes share."""
import os
import sys

import _norvane


def child_environment(**extra):
    """The environment of a child process that imports the very module under test, with `extra` added."""
    module_dir = os.path.dirname(os.path.abspath(_norvane.__file__))
    path = [module_dir] + [p for p in sys.path if p and p != module_dir]
    env = {k: v for k, v in os.environ.items() if k != "NORVANE_SPECS"}
    return {**env, "PYTHONPATH": os.pathsep.join(path), "PYTHONFAULTHANDLER": "1", **extra}
