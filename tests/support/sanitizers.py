"""Whether the module under test is built with the sanitizers (scripts/test's sanitizer step says so)."""
import os

import pytest

# The directory the sanitizers write their reports to, one file per process; set only for a sanitized module.
LOGS = os.environ.get("NORVANE_SANITIZER_LOGS")

# For tests that cannot hold under the sanitizers.
not_sanitized = pytest.mark.skipif(bool(LOGS), reason="the module is built with the sanitizers")

# GCC 12's AddressSanitizer takes no lock of its allocator around fork() (it intercepts vfork only): a child
# forked while another thread is inside that allocator may wait for ever on its lock, which the plain allocator
# of the C library does not do.
forks_while_threads_allocate = pytest.mark.skipif(
    bool(LOGS), reason="the sanitizers' allocator is not safe to fork while other threads allocate")
