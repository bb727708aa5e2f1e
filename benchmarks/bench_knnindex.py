"""Build and query times of KnnIndex beside SciPy's cKDTree and scikit-learn's KDTree.

All three run in this process on the same data, one thread each, in
interleaved repeats; each figure is the best of the repeats.  Ratios are
KnnIndex's time over the peer's (below 1.0: KnnIndex is faster).  Workloads:
points spread uniformly over the unit cube, and a Gaussian mixture (clusters
of different widths), queried with points drawn the same way.  The last rows
put a brute-force search with NumPy's matrix product (one BLAS thread) beside
the index, as the bar an index must clear.

With the bench extras installed (scripts/setup bench), from benchmarks/:
    ../.venv/bin/python bench_knnindex.py [--repeats 7]
or as part of run.py.
"""

import argparse
import sys

import numpy as np
from scipy.spatial import cKDTree
from sklearn.neighbors import KDTree
from threadpoolctl import threadpool_limits

from veldra.accel._knnindex import KnnIndex

from common import interleaved, record

WORKLOADS = [
    ("uniform", 100_000, 3),
    ("uniform", 100_000, 8),
    ("uniform", 20_000, 16),
    ("clustered", 100_000, 8),
    ("clustered", 20_000, 16),
]
BRUTE_FORCE = [("uniform", 20_000, 16)]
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


def points(kind, n, d, rng):
    """n points of the workload kind; the same kind, fresh draws, for queries."""
    if kind == "uniform":
        return rng.random((n, d))
    # Fixed centres and widths per dimension (seeded apart from the draws), so
    # that the points and the queries come from the same mixture.
    mix = np.random.default_rng(d)
    centres = mix.random((20, d))
    widths = mix.uniform(0.005, 0.05, 20)
    label = rng.integers(0, 20, n)
    return centres[label] + widths[label, None] * rng.standard_normal((n, d))


def brute_force(X, Q, k, block=500):
    """Squared distances by |q|^2 - 2 q.x + |x|^2 and a partial sort, in blocks of rows."""
    xx = np.einsum("ij,ij->i", X, X)
    idx = np.empty((len(Q), k), dtype=np.intp)
    for lo in range(0, len(Q), block):
        q = Q[lo : lo + block]
        dist = xx - 2.0 * (q @ X.T)
        part = np.argpartition(dist, k - 1, axis=1)[:, :k] if k > 1 else dist.argmin(1)[:, None]
        order = np.take_along_axis(dist, part, 1).argsort(1)
        idx[lo : lo + block] = np.take_along_axis(part, order, 1)
    return idx


def row(label, t, peers):
    kind, workload = label.split(" ", 1)
    record(f"KnnIndex {kind}", workload, {"ours": t["knnindex"], **{p: t[p] for p in peers}})
    ratios = "".join(f"{t['knnindex'] / t[p]:>14.2f}" for p in peers)
    times = "".join(f"{t[name] * 1e3:>14.2f}" for name in ["knnindex", *peers])
    return f"{label:<34}{times}{ratios}"


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args([] if argv is None else argv)
    rng = np.random.default_rng(args.seed)
    peers = ["ckdtree", "sk_kdtree"]

    header = f"{'case':<34}{'knnindex ms':>14}{'ckdtree ms':>14}{'sk_kdtree ms':>14}"
    header += f"{'/ckdtree':>14}{'/sk_kdtree':>14}"
    print(header)
    print("-" * len(header))
    for kind, n, d in WORKLOADS:
        X, Q = points(kind, n, d, rng), points(kind, N_QUERIES, d, rng)
        trees = {name: build(X) for name, build in BUILDERS.items()}
        t = interleaved({name: lambda b=b: b(X) for name, b in BUILDERS.items()}, args.repeats)
        print(row(f"build {kind} n={n} d={d}", t, peers))
        for k in KS:
            calls = {name: lambda name=name: QUERIES[name](trees[name], Q, k) for name in trees}
            t = interleaved(calls, args.repeats)
            print(row(f"query {kind} n={n} d={d} k={k}", t, peers))
            # The neighbours found must agree (cKDTree reports square roots).
            _, ours = trees["knnindex"].query(Q, k)
            theirs, _ = trees["ckdtree"].query(Q, k, workers=1)
            np.testing.assert_allclose(np.sqrt(ours), theirs.reshape(ours.shape), rtol=1e-12)

    print()
    print(f"{'case':<34}{'knnindex ms':>14}{'brute ms':>14}{'/brute':>14}")
    for kind, n, d in BRUTE_FORCE:
        X, Q = points(kind, n, d, rng), points(kind, N_QUERIES, d, rng)
        index = KnnIndex(X)
        for k in KS:
            with threadpool_limits(1):
                calls = {
                    "knnindex": lambda: index.query(Q, k),
                    "brute": lambda: brute_force(X, Q, k),
                }
                t = interleaved(calls, args.repeats)
            print(row(f"query {kind} n={n} d={d} k={k}", t, ["brute"]))
            # Same neighbours, except where the expanded form breaks near-ties.
            same = (index.query(Q, k)[0] == brute_force(X, Q, k)).mean()
            assert same > 0.99, same


if __name__ == "__main__":
    main(sys.argv[1:])
