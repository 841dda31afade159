"""Shared set-up of the Python tests, and their fixtures: a fake provider per test module, a roster pointing a
test provider at it, and a client over that roster.

The tests import `_norvane` as users do: the module installed by `pip install .` (scripts/test does that).
NORVANE_MODULE_DIR names a directory holding a freshly built `_norvane*.so` to test instead, such as a CMake
build tree configured with -DNORVANE_PYTHON=ON.
"""
import json
import os
import sys

import pytest

_tests_dir = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# tests/ on the path makes the shared helpers importable as `support.<module>`.
if _tests_dir not in sys.path:
    sys.path.insert(0, _tests_dir)

_module_dir = os.environ.get("NORVANE_MODULE_DIR")
if _module_dir:
    sys.path.insert(0, os.path.abspath(_module_dir))

try:
    import _norvane  # noqa: F401
except ImportError as error:  # pragma: no cover - a set-up failure, reported once instead of per test
    raise pytest.UsageError(
        f"cannot import _norvane ({error}); build it with `pip install .` or run scripts/test"
    ) from error


def pytest_report_header(config):
    return f"_norvane: {_norvane.__file__}"


# Imported once the path above is set.
from support.chat import ROSTER  # noqa: E402
from support.fake_provider import FakeProvider  # noqa: E402


@pytest.fixture(scope="module")
def fake():
    with FakeProvider() as provider:
        yield provider


@pytest.fixture(scope="module")
def roster(fake, tmp_path_factory):
    path = tmp_path_factory.mktemp("roster") / "roster.yaml"
    path.write_text(ROSTER.format(url=fake.url))
    return str(path)


@pytest.fixture
def client(fake, roster):
    fake.reset()
    return _norvane.Client(json.dumps({"specs_path": roster}))
