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
