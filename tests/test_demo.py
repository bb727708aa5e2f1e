"""The demo that scripts/demo runs shows the package through the public names
the README teaches, and runs to its end."""

import ast
import importlib.util
import pathlib
import subprocess
import sys

import pytest

import veldra.accel

DEMO = pathlib.Path(__file__).resolve().parents[1] / "demo" / "run.py"
pytestmark = pytest.mark.skipif(not DEMO.exists(), reason="no demo/ beside tests/")


def test_the_demo_imports_public_names_only():
    imported = []
    for node in ast.walk(ast.parse(DEMO.read_text())):
        if isinstance(node, ast.ImportFrom):
            imported += [f"{node.module}.{alias.name}" for alias in node.names]
        elif isinstance(node, ast.Import):
            imported += [alias.name for alias in node.names]
    assert [name for name in imported if "._" in name or name.startswith("_")] == []
    shown = {name.rpartition(".")[2] for name in imported if name.startswith("veldra.accel.")}
    assert shown == set(veldra.accel.__all__) - {"Split"}  # Split: what best_split returns


def test_the_demo_runs_every_section():
    done = subprocess.run(
        [sys.executable, DEMO.name], cwd=DEMO.parent, capture_output=True, text=True
    )
    assert done.returncode == 0, done.stderr
    spec = importlib.util.spec_from_file_location("demo", DEMO)
    demo = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(demo)
    titles = [line for line in done.stdout.splitlines() if line.startswith("== ")]
    assert titles == [f"== {title} ==" for title, _ in demo.SECTIONS]
