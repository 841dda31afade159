"""Shared set-up of the Python tests, and their fixtures: a fake provider per test module, a roster pointing a
test provider at it, and a client over that roster.

The tests import `_norvane` as users do: the module installed by `pip install .` (scripts/test does that).
NORVANE_MODULE_DIR names a directory holding a freshly built `_norvane*.so` to test instead, such as a CMake
build tree configured with -DNORVANE_PYTHON=ON.

NORVANE_SANITIZER_LOGS, when set, says that module is built with the sanitizers and names the directory where
they write their reports, a file per process (scripts/test points their log_path options there). Every process a
test starts inherits that, and a test fails when any process wrote a report while it ran. Tests that cannot hold
under the sanitizers (measures of memory) are marked `sanitizers.not_sanitized` and skipped.
"""
import json
import os
import sys
import threading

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


# -- the user-info scan ------------------------------------------------------------------------------------------
# A password that tests put into every URL they can hand the library (rosters, configurations, proxy variables,
# redirects, upstream replies). No error text may ever hold it: every NorvaneNativeError made in this process,
# however it is raised (blocking, awaitable, stream), is checked, and the test during which one held it fails.
USERINFO_MARKER = "Pw7qUserInfoMarkerZx"

_scan_lock = threading.Lock()
_scan = {"checked": 0, "leaks": []}


def _install_error_scan():
    error_type = _norvane.NorvaneNativeError
    # The type is made in C without an __init__ of its own; one set here is what instances made in C call too.
    base_init = error_type.__init__

    def __init__(self, *args, **kwargs):
        texts = [a for a in args if isinstance(a, str)]
        with _scan_lock:
            _scan["checked"] += len(texts)
            _scan["leaks"].extend(t for t in texts if USERINFO_MARKER in t)
        base_init(self, *args, **kwargs)

    __init__.error_text_scan = True  # so the test of the type's own attributes can tell it apart
    error_type.__init__ = __init__


_install_error_scan()


@pytest.fixture
def userinfo_marker():
    return USERINFO_MARKER


@pytest.fixture
def scanned_error_texts():
    """How many error texts the scan has checked so far."""
    def count():
        with _scan_lock:
            return _scan["checked"]
    return count


def _leaks_since(before):
    with _scan_lock:
        return _scan["leaks"][before:]


def _checked_phase():
    with _scan_lock:
        before = len(_scan["leaks"])
    result = yield
    leaked = _leaks_since(before)
    if leaked:
        raise AssertionError(f"{len(leaked)} error text(s) held the user-info marker, the first: {leaked[0]}")
    return result


@pytest.hookimpl(wrapper=True)
def pytest_runtest_setup(item):
    return (yield from _checked_phase())


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    return (yield from _checked_phase())


@pytest.hookimpl(wrapper=True)
def pytest_runtest_teardown(item):
    return (yield from _checked_phase())


def pytest_terminal_summary(terminalreporter):
    with _scan_lock:
        checked, leaked = _scan["checked"], len(_scan["leaks"])
    terminalreporter.write_line(f"user-info scan: {checked} error texts checked, {leaked} held the marker")


# Imported once the path above is set.
from support import sanitizers  # noqa: E402
from support.chat import ROSTER  # noqa: E402
from support.fake_provider import FakeProvider  # noqa: E402


def _sanitizer_reports():
    return set(os.listdir(sanitizers.LOGS)) if sanitizers.LOGS else set()


@pytest.fixture(autouse=True)
def no_sanitizer_report():
    before = _sanitizer_reports()
    yield
    new = sorted(_sanitizer_reports() - before)
    if new:
        texts = []
        for name in new:
            with open(os.path.join(sanitizers.LOGS, name), errors="replace") as report:
                texts.append(f"--- {name}\n{report.read()[-6000:]}")
        pytest.fail("sanitizer reports written while the test ran:\n" + "\n".join(texts), pytrace=False)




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
