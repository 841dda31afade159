"""The module's start-up: its names and their order, `version`, and the exception type NorvaneNativeError."""
import importlib.util
import os
import subprocess
import sys
import textwrap

import pytest

import _norvane

# Every name the module registers, in registration order.
REGISTRATION_ORDER = ["version", "Client", "ChatStream", "NorvaneNativeError"]

NATIVE_ERROR_DOC = (
    "Raised by the native layer with a wire-format JSON message; the Python wrapper translates it into typed "
    "exceptions."
)


def run_python(script):
    """Runs `script` in a fresh interpreter that imports the module under test."""
    return subprocess.run(
        [sys.executable, "-c", script],
        capture_output=True,
        text=True,
        timeout=60,
        env={**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)},
    )


def test_all_lists_the_registered_names_in_order_and_nothing_else():
    assert _norvane.__all__ == REGISTRATION_ORDER
    for name in REGISTRATION_ORDER:
        assert callable(getattr(_norvane, name))  # each a function or a class
    public = {name for name in dir(_norvane) if not name.startswith("_")}
    assert public == set(_norvane.__all__)


def test_module_docstring_is_empty():
    assert _norvane.__doc__ == ""
    assert _norvane.__name__ == "_norvane"


def test_version():
    assert _norvane.version() == "0.6.0"
    assert type(_norvane.version()) is str


@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": 1}), (("0.6.0",), {})])
def test_version_takes_no_arguments(args, kwargs):
    with pytest.raises(TypeError):
        _norvane.version(*args, **kwargs)


def test_version_is_a_module_function_with_a_text_signature_and_no_docstring():
    version = _norvane.version
    assert version.__text_signature__ == "()"
    assert version.__doc__ is None
    assert version.__module__ == "_norvane"
    assert version.__self__ is _norvane
    assert version.__name__ == "version"


def test_native_error_type_shape():
    error = _norvane.NorvaneNativeError
    assert error.__name__ == "NorvaneNativeError"
    assert error.__qualname__ == "NorvaneNativeError"
    assert error.__module__ == "_norvane"
    assert error.__doc__ == NATIVE_ERROR_DOC
    assert error.__bases__ == (Exception,)
    assert issubclass(error, Exception)
    # No attributes or methods of its own beyond what any exception class carries; an __init__ may only be the
    # test session's scan of error texts (conftest.py).
    own = set(vars(error))
    if getattr(vars(error).get("__init__"), "error_text_scan", False):
        own.discard("__init__")
    assert own <= {"__module__", "__doc__", "__weakref__", "__dict__"}


def test_native_error_carries_its_json_text():
    text = '{"class":"invalid_request","status":400,"headers":{},"error":{"message":"bad","type":"x"}}'
    with pytest.raises(Exception) as caught:  # caught by an ordinary `except Exception`
        raise _norvane.NorvaneNativeError(text)
    assert type(caught.value) is _norvane.NorvaneNativeError
    assert str(caught.value) == text
    assert caught.value.args == (text,)


def test_fresh_module_object_shares_the_process_wide_types():
    spec = importlib.util.find_spec("_norvane")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not _norvane
    assert fresh.NorvaneNativeError is _norvane.NorvaneNativeError
    for name in ("Client", "ChatStream"):
        assert getattr(fresh, name) is getattr(_norvane, name)
    # The function is the fresh module's own, bound to it.
    assert fresh.version is not _norvane.version
    assert fresh.version.__self__ is fresh
    assert fresh.__all__ == _norvane.__all__
    assert fresh.__all__ is not _norvane.__all__


def test_import_starts_no_thread_and_imports_no_asyncio():
    # Counted from the kernel's view of the process, so native threads count too; a fresh interpreter, since
    # this one imported the module already. asyncio (tens of milliseconds to import) waits for the first
    # awaitable call, and a blocking program never pays for it.
    script = textwrap.dedent(
        """
        import os, sys
        before = len(os.listdir("/proc/self/task"))
        import _norvane
        _norvane.version()
        assert "asyncio" not in sys.modules
        print(before, len(os.listdir("/proc/self/task")))
        """
    )
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    before, after = map(int, result.stdout.split())
    assert after == before


def test_the_types_of_futures_and_faults_are_module_attributes_made_on_first_use():
    # Not among the registered names: AbandoningFuture derives from asyncio's future, and asyncio is imported only
    # when the type is first asked for (or by the first awaitable call); the fault types are never raised by a
    # working library, but a caller may name them in an except clause.
    script = textwrap.dedent(
        """
        import sys
        import _norvane
        assert issubclass(_norvane.NativeFault, BaseException) and not issubclass(_norvane.NativeFault, Exception)
        assert "asyncio" not in sys.modules
        assert issubclass(_norvane.AwaitableFault, Exception)
        for name in ("NativeFault", "AwaitableFault", "AbandoningFuture"):
            assert name not in _norvane.__all__, name
            assert getattr(_norvane, name).__module__ == "_norvane", name
        future_type = _norvane.AbandoningFuture
        import asyncio
        assert issubclass(future_type, asyncio.Future)
        assert future_type.__name__ == "AbandoningFuture" and future_type.__module__ == "_norvane"
        assert "AbandoningFuture" not in _norvane.__all__
        try:
            _norvane.NoSuchName
        except AttributeError as error:
            assert str(error) == "module '_norvane' has no attribute 'NoSuchName'", error
        else:
            raise AssertionError("an unknown name was found")
        assert not hasattr(_norvane, "abandoningfuture")
        print("ok")
        """
    )
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["ok"]


# The module's __getattr__ called directly with names of every kind: what each raises or returns. In a fresh
# process each, since a name the function mishandles may bring the interpreter down.
GETATTR_NAMES = [
    ("b'NativeFault'", "TypeError: attribute name must be string, not 'bytes'"),
    ("['NativeFault']", "TypeError: attribute name must be string, not 'list'"),
    ("2 ** 100", "TypeError: attribute name must be string, not 'int'"),
    ("5", "TypeError: attribute name must be string, not 'int'"),
    ("{}", "TypeError: attribute name must be string, not 'dict'"),
    ("('NativeFault',)", "TypeError: attribute name must be string, not 'tuple'"),
    ("None", "TypeError: attribute name must be string, not 'NoneType'"),
    ("3.5", "TypeError: attribute name must be string, not 'float'"),
    ("bytearray(b'x')", "TypeError: attribute name must be string, not 'bytearray'"),
    ("'NoSuchName'", "AttributeError: module '_norvane' has no attribute 'NoSuchName'"),
    ("''", "AttributeError: module '_norvane' has no attribute ''"),
    ("'Native\\udcffFault'", "AttributeError: module '_norvane' has no attribute 'Native\udcffFault'"),
    ("type('Name', (str,), {})('NativeFault')", "found NativeFault"),
]


@pytest.mark.parametrize("name, outcome", GETATTR_NAMES, ids=[name for name, _ in GETATTR_NAMES])
def test_module_getattr_with_a_name_of_any_type(name, outcome):
    script = textwrap.dedent(
        f"""
        import _norvane
        try:
            value = _norvane.__getattr__({name})
        except Exception as error:
            print(ascii(f"{{type(error).__name__}}: {{error}}"))
        else:
            print(ascii("found " + value.__name__))
        """
    )
    result = run_python(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ascii(outcome)
