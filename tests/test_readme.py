"""The README's Python examples run as written and still hold: every fenced
```python block anywhere in it runs on its own, in a fresh namespace."""

import pathlib
import re
import subprocess
import sys

import pytest

from veldra.accel._runtime import MODULES

CLONE = pathlib.Path(__file__).resolve().parents[1]
README = CLONE / "README.md"
FENCE = re.compile(r"^```python[ \t]*\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)


def examples():
    """(line of the opening fence, code) of each ```python block of the README."""
    text = README.read_text()
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in FENCE.finditer(text)]


def test_every_module_has_an_example():
    code = "\n".join(c for _, c in examples())
    missing = [
        m for m in MODULES if not re.search(rf"\bveldra\.accel(\.{m}\b| import .*\b{m}\b)", code)
    ]
    assert not missing, f"README has no example using {missing}"


@pytest.mark.parametrize(
    "line, code", [pytest.param(n, c, id=f"README.md:{n}") for n, c in examples()]
)
def test_example_runs(line, code, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Padded so that a traceback names the README's own line numbers.
    compiled = compile("\n" * line + code, str(README), "exec")
    try:
        exec(compiled, {"__name__": "__readme__"})
    except ModuleNotFoundError as exc:
        # An example of an optional extra (its package not installed here).
        if exc.name and exc.name.split(".")[0] != "veldra":
            pytest.skip(f"needs {exc.name}")
        raise


# A command that runs the package `build` (README's lines of code are
# indented; the script's start with the quoted interpreter), and its
# interpreter's options.
BUILD_COMMAND = re.compile(r'^(?:    |")\S*python"?((?: -[A-Za-z]+)*) -m build\b', re.MULTILINE)


@pytest.mark.parametrize("path", ["README.md", "scripts/release"])
def test_build_commands_are_not_shadowed_by_the_build_folder(path, tmp_path):
    """Run from a folder holding build/, as the clone's root does, where the
    package is missing (-S: no site-packages), each command says so."""
    commands = [m.group(1).split() for m in BUILD_COMMAND.finditer((CLONE / path).read_text())]
    assert commands
    (tmp_path / "build").mkdir()
    for options in commands:
        done = subprocess.run(
            [sys.executable, "-S", *options, "-m", "build"],
            cwd=tmp_path,
            capture_output=True,
            text=True,
        )
        assert done.stderr.rstrip().endswith("No module named build"), (options, done.stderr)
