"""Whether the module under test is built with the sanitizers (scripts/test's sanitizer step says so)."""
import os

import pytest

# The directory the sanitizers write their reports to, one file per process; set only for a sanitized module.
LOGS = os.environ.get("NORVANE_SANITIZER_LOGS")

# For tests that cannot hold under the sanitizers.
not_sanitized = pytest.mark.skipif(bool(LOGS), reason="the module is built with the sanitizers")
