"""Pairwise distances against SciPy's cdist, single-threaded, same process.

Prints the time of each, our speed-up over cdist (its time / ours), our
GFLOP/s (three operations per feature and pair) and, run from run.py, their
share of the arithmetic peak of the level the kernels run at (peak.cpp); and
checks that the squared
Euclidean and Manhattan results equal cdist's bit for bit (cdist sums the
features in the same order; its Euclidean takes sqrt, not pow, so that one is
compared to within one ulp). NumPy's BLAS threads spin between calls and
take the other core's time: run with OPENBLAS_NUM_THREADS=1.

Measured (speed-up over cdist, 2026-12-18, Xeon 2.0 GHz with AVX-512, shared
with other jobs, best of 7, several runs):
    (2000, 2000, 3)    squared 3.3-4.5x  Euclidean 1.1-1.2x  Manhattan 4.0-5.0x
    (2000, 2000, 64)   squared 3.8-5.6x  Euclidean 3.2-3.6x  Manhattan 3.7-4.3x
    (500, 500, 784)    squared 3.7-5.0x  Euclidean 3.1-4.3x  Manhattan 3.8x
Before the roots moved into the register blocks, Euclidean was 0.7-0.9x = slower,
2.8-3.3x and 3.3-4.5x on the same runs.

Per level (run.py --level all, 2026-12-18, same Xeon; squared, Euclidean,
Manhattan, and the share of the level's arithmetic peak at d >= 64):
    x86-64-v3 (37.3 GFLOP/s)  d=3 2.9x 1x 3x      d=64 3.5x 2.9x 3.7x (95-98%)
    baseline  (18.6 GFLOP/s)  d=3 2x 0.52x 1.9x   d=64 1.6x 1.3x 1.7x (90%)
Before the kernels had each level's own vector width: x86-64-v3 0.41-0.9x =
slower (20% of the peak), baseline 0.57-1.6x (73%).
"""

import numpy as np
from scipy.spatial.distance import cdist

from veldra.accel import _pairmetric as pm

import common
from common import interleaved, record, speedup

WORKLOADS = [(2000, 2000, 3), (2000, 2000, 64), (500, 500, 784)]
FUNCTIONS = [
    ("pairwise_squared_euclidean", "sqeuclidean"),
    ("pairwise_distances", "euclidean"),
    ("pairwise_manhattan_distances", "cityblock"),
]


def main() -> None:
    rng = np.random.default_rng(0)
    peak = common.PEAK
    print("pairwise distances vs scipy cdist")
    print(
        f"{'n, m, d':>16} {'function':>30} {'ours ms':>9} {'cdist ms':>9} {'vs cdist':>13}"
        f" {'GFLOP/s':>8} {'of peak':>7}  bits"
    )
    for n, m, d in WORKLOADS:
        X = rng.standard_normal((n, d))
        Y = rng.standard_normal((m, d))
        for ours, metric in FUNCTIONS:
            f = getattr(pm, ours)
            t = interleaved({"ours": lambda: f(X, Y), "cdist": lambda: cdist(X, Y, metric)})
            a, b = f(X, Y), cdist(X, Y, metric)
            if metric == "euclidean":
                same = "within 1 ulp" if np.all(np.abs(a - b) <= np.spacing(b)) else "DIFFERENT"
            else:
                same = (
                    "identical"
                    if np.array_equal(a.view(np.int64), b.view(np.int64))
                    else "DIFFERENT"
                )
            gflops = 3 * n * m * d / t["ours"] / 1e9
            record(ours, (n, m, d), t)
            print(
                f"{str((n, m, d)):>16} {ours:>30} {t['ours'] * 1e3:9.2f} {t['cdist'] * 1e3:9.2f}"
                f" {speedup(t['cdist'], t['ours']):>13} {gflops:8.1f}"
                f" {f'{gflops / peak:.0%}' if peak else '':>7}  {same}"
            )


if __name__ == "__main__":
    main()
