"""Timing helpers shared by the benchmarks: peers run in the same process,
interleaved, and each figure is the best of several runs. Importing it also
makes the NumPy references of tests/ importable: the benchmarks time and
check against the same references that the tests compare with."""

import pathlib
import sys
import time

sys.path.append(str(pathlib.Path(__file__).resolve().parent.parent / "tests"))


def interleaved(funcs: dict, repeats: int = 7, number: int = 1) -> dict:
    """Best time per call of each function, running them in turn."""
    best = {name: float("inf") for name in funcs}
    for _ in range(repeats):
        for name, f in funcs.items():
            t0 = time.perf_counter()
            for _ in range(number):
                f()
            best[name] = min(best[name], (time.perf_counter() - t0) / number)
    return best


# The rows measured so far in this process, for run.py's JSON and chart: one
# per kernel and workload; `progress`, when set, is called with each new row.
ROWS: list[dict] = []
progress = None
# GFLOP/s of the arithmetic peak at the level the kernels run at, when run.py
# measured it (peak.cpp).
PEAK: float | None = None


def record(kernel: str, workload, times: dict, floors=()) -> None:
    """Keeps one row: `times` maps "ours" and each peer to its best time in
    seconds; the names in `floors` are lower bounds our kernel cannot beat
    (e.g. a fresh copy of its result), not peers."""
    row = {
        "kernel": kernel,
        "workload": str(workload),
        "seconds": {name: float(t) for name, t in times.items()},
        "floors": [name for name in floors if name in times],
    }
    ROWS.append(row)
    if progress:
        progress(row)


def speedup(peer: float, ours: float) -> str:
    """How much faster our kernel is than a peer (or a floor), in the one
    language of every table, progress line and chart: peer time over our
    time, "3.4x faster" above 1, "0.8x = slower" below, and "1x = even"
    where the two digits cannot tell them apart."""
    shown = times(peer / ours)
    if shown == "1x":
        return "1x = even"
    return f"{shown} faster" if peer >= ours else f"{shown} = slower"


def times(ratio: float) -> str:
    """A ratio in two significant digits, as "3.4x", "0.85x" or "170x"."""
    return f"{ratio:.2g}x" if ratio < 100 else f"{ratio:.0f}x"
