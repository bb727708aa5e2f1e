"""Build and query times of KnnIndex beside SciPy's cKDTree and scikit-learn's KDTree.

Run from the repository root with the module built, e.g.
    PYTHONPATH=. .venv/bin/python benchmarks/bench_knnindex.py [--repeats 7]

All three run in this process on the same data, in interleaved repeats; each
figure is the best of the repeats.  Ratios are KnnIndex's time over the peer's
(below 1.0: KnnIndex is faster).
"""

import argparse
import sys
import time

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import KDTree

from veldra.accel._knnindex import KnnIndex

from common import record

SHAPES = [(100_000, 3), (100_000, 8), (20_000, 16)]
N_QUERIES = 10_000
KS = [1, 10]

BUILDERS = {
    "knnindex": KnnIndex,
    "ckdtree": cKDTree,
    "sk_kdtree": KDTree,
}

QUERIES = {
    "knnindex": lambda tree, Q, k: tree.query(Q, k),
    "ckdtree": lambda tree, Q, k: tree.query(Q, k, workers=1),
    "sk_kdtree": lambda tree, Q, k: tree.query(Q, k),
}


def best_times(make_call, repeats):
    """Best time per peer, calling them in turn in every repeat."""
    best = dict.fromkeys(BUILDERS, float("inf"))
    for _ in range(repeats):
        for name in BUILDERS:
            call = make_call(name)
            t0 = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - t0)
    return best


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args([] if argv is None else argv)
    rng = np.random.default_rng(args.seed)

    header = (
        f"{'case':<26}{'knnindex ms':>12}{'ckdtree ms':>12}{'sk_kdtree ms':>14}"
        f"{'/ckdtree':>10}{'/sk_kdtree':>12}"
    )
    print(header)
    print("-" * len(header))
    for n, d in SHAPES:
        X = rng.random((n, d))
        Q = rng.random((N_QUERIES, d))
        trees = {name: build(X) for name, build in BUILDERS.items()}

        rows = [
            (f"build n={n} d={d}", best_times(lambda name: lambda: BUILDERS[name](X), args.repeats))
        ]
        for k in KS:
            rows.append(
                (
                    f"query n={n} d={d} k={k}",
                    best_times(lambda name: lambda: QUERIES[name](trees[name], Q, k), args.repeats),
                )
            )

        # The neighbours found must agree (cKDTree reports square roots).
        for k in KS:
            _, ours = trees["knnindex"].query(Q, k)
            theirs, _ = trees["ckdtree"].query(Q, k, workers=1)
            np.testing.assert_allclose(np.sqrt(ours), theirs.reshape(ours.shape), rtol=1e-12)

        for label, t in rows:
            kind, workload = label.split(" ", 1)
            peers = {name: t[name] for name in t if name != "knnindex"}
            record(f"KnnIndex {kind}", workload, {"ours": t["knnindex"], **peers})
            print(
                f"{label:<26}{t['knnindex'] * 1e3:>12.2f}{t['ckdtree'] * 1e3:>12.2f}"
                f"{t['sk_kdtree'] * 1e3:>14.2f}{t['knnindex'] / t['ckdtree']:>10.2f}"
                f"{t['knnindex'] / t['sk_kdtree']:>12.2f}"
            )


if __name__ == "__main__":
    main(sys.argv[1:])
