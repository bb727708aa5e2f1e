import subprocess
import sys
import textwrap

import pytest


def _run_child(code: str, *args: str, timeout: float = 120) -> subprocess.CompletedProcess:
    """Run `code` in a fresh interpreter, so that a crash or an import-time
    effect stays in that process. Returns the completed process."""
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
    )


@pytest.fixture
def child():
    """Runs code in a child interpreter and asserts that it exited cleanly;
    returns its standard output."""

    def run(code: str, *args: str, timeout: float = 120) -> str:
        proc = _run_child(code, *args, timeout=timeout)
        assert proc.returncode == 0, f"child exited with {proc.returncode}:\n{proc.stderr}"
        return proc.stdout

    return run


# Profiles of the fuzz suite (test_fuzz.py): "fuzz" is the short run of the
# test command, "long" the release check (--hypothesis-profile=long or
# VELDRA_FUZZ_PROFILE=long). Timing is never a failure there.
from hypothesis import HealthCheck, settings  # noqa: E402

_fuzz_checks = [
    HealthCheck.too_slow,
    HealthCheck.data_too_large,
    HealthCheck.large_base_example,
    HealthCheck.filter_too_much,
]
settings.register_profile(
    "fuzz", max_examples=250, deadline=None, suppress_health_check=_fuzz_checks, print_blob=True
)
settings.register_profile(
    "long", max_examples=20000, deadline=None, suppress_health_check=_fuzz_checks, print_blob=True
)
