"""Build and query times of KnnIndex beside SciPy's cKDTree, pykdtree and scikit-learn's KDTree.

All run in this process on the same data, one thread each, in interleaved
repeats; each figure is the best of the repeats, each ratio a speed-up over
the peer (the peer's time over ours). Workloads: n points spread uniformly
over the unit cube, or drawn from a Gaussian mixture (clusters of different
widths), for n in 2000, 10000, 100000 (and 1000000 with --full) and d in 3,
8 and 16, queried with points drawn the same way (10000 queries, 2000 at
d = 16). The last rows put a brute-force search with NumPy's matrix product
(one BLAS thread) beside the index, as the bar an index must clear.

With the bench extras installed (scripts/setup bench), from benchmarks/:
    ../.venv/bin/python bench_knnindex.py [--full] [--repeats 5] [--n 2000 --d 8]
or as part of run.py.
"""

import argparse
import os
import sys

# pykdtree searches with OpenMP threads: one, like every other peer.
os.environ.setdefault("OMP_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from pykdtree.kdtree import KDTree as PyKDTree  # noqa: E402
from scipy.spatial import cKDTree  # noqa: E402
from sklearn.neighbors import KDTree  # noqa: E402
from threadpoolctl import threadpool_limits  # noqa: E402

from veldra.accel._knnindex import KnnIndex  # noqa: E402

from common import interleaved, record, speedup  # noqa: E402
from run import machine  # noqa: E402

SIZES = [2_000, 10_000, 100_000]
FULL_SIZES = [*SIZES, 1_000_000]
DIMS = [3, 8, 16]
KINDS = ["uniform", "clustered"]
BRUTE_FORCE = [("uniform", 20_000, 16)]
KS = [1, 10]
PEERS = ["ckdtree", "pykdtree", "sk_kdtree"]

BUILDERS = {
    "knnindex": KnnIndex,
    "ckdtree": cKDTree,
    "pykdtree": PyKDTree,
    "sk_kdtree": KDTree,
}

QUERIES = {
    "knnindex": lambda tree, Q, k: tree.query(Q, k),
    "ckdtree": lambda tree, Q, k: tree.query(Q, k, workers=1),
    "pykdtree": lambda tree, Q, k: tree.query(Q, k),
    "sk_kdtree": lambda tree, Q, k: tree.query(Q, k),
}


def n_queries(d):
    return 2_000 if d >= 16 else 10_000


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
    times = "".join(f"{t[name] * 1e3:>14.2f}" for name in ["knnindex", *peers])
    ratios = "".join(f"{speedup(t[p], t['knnindex']):>16}" for p in peers)
    return f"{label:<40}{times}{ratios}"


def header(peers):
    line = f"{'case':<40}" + "".join(f"{name + ' ms':>14}" for name in ["knnindex", *peers])
    line += "".join(f"{'vs ' + p:>16}" for p in peers)
    return f"{line}\n{'-' * len(line)}"


def sweep_parser(description: str, full: str) -> argparse.ArgumentParser:
    """The options of a sweep over n, d and the kinds of points; `full` says
    what --full adds. bench_neighbors sweeps the same points."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--full", action="store_true", help=full)
    parser.add_argument("--n", type=int, nargs="*", help="only these n")
    parser.add_argument("--d", type=int, nargs="*", help="only these d")
    parser.add_argument("--kind", nargs="*", choices=KINDS, help="only these kinds")
    return parser


def main(argv: list[str] | None = None) -> None:
    parser = sweep_parser(__doc__.splitlines()[0], "also n = 1000000")
    args = parser.parse_args([] if argv is None else argv)
    rng = np.random.default_rng(args.seed)

    print(f"processor: {machine()}; one thread each; speed-up = peer's time / ours")
    print(header(PEERS))
    for d in args.d or DIMS:
        for kind in args.kind or KINDS:
            for n in args.n or (FULL_SIZES if args.full else SIZES):
                X, Q = points(kind, n, d, rng), points(kind, n_queries(d), d, rng)
                with threadpool_limits(1):
                    measure(X, Q, f"{kind} n={n} d={d}", args.repeats)

    print()
    print(header(["brute"]))
    for kind, n, d in BRUTE_FORCE:
        X, Q = points(kind, n, d, rng), points(kind, n_queries(d), d, rng)
        index = KnnIndex(X)
        for k in KS:
            with threadpool_limits(1):
                calls = {
                    "knnindex": lambda: index.query(Q, k),
                    "brute": lambda: brute_force(X, Q, k),
                }
                t = interleaved(calls, args.repeats)
            print(row(f"query {kind} n={n} d={d} k={k}", t, ["brute"]), flush=True)
            # Same neighbours, except where the expanded form breaks near-ties.
            same = (index.query(Q, k)[0] == brute_force(X, Q, k)).mean()
            assert same > 0.99, same


def measure(X, Q, workload, repeats):
    trees = {name: build(X) for name, build in BUILDERS.items()}
    t = interleaved({name: lambda b=b: b(X) for name, b in BUILDERS.items()}, repeats)
    print(row(f"build {workload}", t, PEERS), flush=True)
    for k in KS:
        found = {}

        def call(name, k=k):
            found[name] = QUERIES[name](trees[name], Q, k)

        t = interleaved({name: lambda name=name: call(name) for name in trees}, repeats)
        print(row(f"query {workload} k={k}", t, PEERS), flush=True)
        # The neighbours found must agree (the peers report square roots).
        ours = np.sqrt(found["knnindex"][1])
        for peer in ("ckdtree", "pykdtree"):
            theirs = np.asarray(found[peer][0], dtype=np.float64).reshape(ours.shape)
            np.testing.assert_allclose(ours, theirs, rtol=1e-6 if peer == "pykdtree" else 1e-12)


if __name__ == "__main__":
    main(sys.argv[1:])
