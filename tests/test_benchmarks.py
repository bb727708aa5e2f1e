"""The benchmark runner's commands run to their end on any x86-64 processor:
the arithmetic peak at every level this one runs, and the chart of several
levels side by side whatever the number of peers."""

import json
import pathlib
import shutil
import subprocess
import sys

import pytest

from veldra.accel import _pairmetric

BENCHMARKS = pathlib.Path(__file__).resolve().parents[1] / "benchmarks"
pytestmark = pytest.mark.skipif(not BENCHMARKS.is_dir(), reason="no benchmarks/ beside tests/")


@pytest.fixture
def runner(monkeypatch):
    """benchmarks/run.py as a module."""
    monkeypatch.syspath_prepend(str(BENCHMARKS))
    import run

    return run


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
def test_peak_measures_every_level_this_processor_runs(runner, tmp_path):
    exe = runner.peak_program(tmp_path / "peak")
    assert exe is not None
    out = subprocess.run([str(exe)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    levels = [line.split()[0] for line in out.stdout.splitlines()]
    assert tuple(levels) == runner.LEVELS[: len(levels)] and _pairmetric.__simd_level__ in levels


def test_every_peer_has_a_hatch_of_its_own(runner):
    peers = [f"peer {i}" for i in range(12)]
    assert len(set(runner.hatches_of(peers).values())) == len(peers)


def results(peers, levels):
    """What run.py writes for one section's two workloads timed against
    `peers` (and a floor), at each level of `levels` (None: one run)."""
    rows = [
        {
            "section": "bench_convpool",
            "kernel": "im2col",
            "workload": f"workload {w}",
            "seconds": {
                "ours": 1.0,
                **{p: 0.5 + i for i, p in enumerate(peers)},
                "fresh result": 0.4,
            },
            "floors": ["fresh result"],
        }
        for w in range(2)
    ]
    run = {
        "date": "2026-12-19",
        "machine": "a processor",
        "commit": "0123456789ab",
        "versions": {"python": "3.13.0"},
        "keys": {},
    }
    if levels is None:
        return {**run, "dispatch_levels": {"_pairmetric": "baseline"}, "rows": rows}
    return {
        **run,
        "levels": [
            {**run, "level": lv, "dispatch_levels": {"_pairmetric": lv}, "rows": rows}
            for lv in levels
        ],
    }


@pytest.mark.parametrize("levels", [None, ["baseline", "x86-64-v3"]], ids=["one run", "levels"])
def test_the_chart_of_a_run_is_drawn_whatever_the_number_of_peers(tmp_path, levels):
    pytest.importorskip("matplotlib")
    found, chart = tmp_path / "results.json", tmp_path / "chart.png"
    found.write_text(json.dumps(results([f"peer {i}" for i in range(12)], levels)))
    command = [sys.executable, "run.py", "--from", str(found), "--plot", str(chart)]
    done = subprocess.run(command, cwd=BENCHMARKS, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert chart.read_bytes().startswith(b"\x89PNG")
