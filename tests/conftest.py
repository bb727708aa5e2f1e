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
