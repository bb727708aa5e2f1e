"""veldra.neighbors' KNeighborsClassifier fit + predict beside scikit-learn's.

Both on one thread: scikit-learn with n_jobs=1 and BLAS held to one thread
(threadpoolctl), both sides in this process on the same data, in interleaved
repeats, each figure the best of them. The peers: scikit-learn's classifier
with algorithm="kd_tree", and with algorithm="auto" (its own choice: its k-d
tree up to 15 features, brute force on BLAS above; where it picks its k-d
tree, the kd_tree call is timed once and stands for both). Workloads: n training
points spread uniformly over the unit cube or drawn from a Gaussian mixture
(bench_knnindex's), three classes at random, and 10000 queries drawn the same
way (2000 at d = 16); ours with algorithm="auto".

The second table times the Z-order of KDTree.query (k = 10): the same
queries searched in the order given ("unordered") beside the ordered search,
the ordering forced on, at every size; "kept" says where KDTree.query orders
them by itself.

The quick default: n = 2000 and 10000, d = 3, 8 and 16, k = 5; the Z-order
at d = 3, for 10000 queries over 10000 points and 100000 over 100000.
--full: n = 2000, 10000, 100000 and 1000000, k = 1, 5 and 10 (n = 1000000 at
d = 16 for k = 5 only, one repeat: scikit-learn's k-d tree takes 30 s a call
there); the Z-order at d = 3 and 8, 1000, 10000 and 100000 queries over each
n.

With the bench extras installed (scripts/setup bench), from benchmarks/:
    ../.venv/bin/python bench_neighbors.py [--full] [--repeats 3] [--n 2000 --d 8 --k 5]
or as `run.py bench_neighbors`.
"""

import sys

import numpy as np
from bench_knnindex import KINDS, n_queries, points, sweep_parser
from sklearn import neighbors as sk
from threadpoolctl import threadpool_limits

from veldra.accel import KDTree, _nearby
from veldra.neighbors import KNeighborsClassifier

from common import interleaved, record, speedup
from run import machine

SIZES = [2_000, 10_000]
FULL_SIZES = [2_000, 10_000, 100_000, 1_000_000]
DIMS = [3, 8, 16]
KS = [5]
FULL_KS = [1, 5, 10]
PEERS = ["sk_kd_tree", "sk_auto"]
# The Z-order table: (n, queries) at each d and kind.
ORDER_SIZES = [(10_000, 10_000), (100_000, 100_000)]
ORDER_FULL_SIZES = [(n, m) for n in FULL_SIZES for m in (1_000, 10_000, 100_000)]
ORDER_DIMS = [3]
ORDER_FULL_DIMS = [3, 8]


def affordable(n, d, k):
    """Whether the full sweep runs this workload."""
    if n >= 1_000_000 and d >= 16:
        return k == 5
    return True


def classify(estimator, X, y, Q):
    return estimator.fit(X, y).predict(Q)


def measure(kind, n, d, k, rng, repeats):
    X, Q = points(kind, n, d, rng), points(kind, n_queries(d), d, rng)
    y = rng.integers(0, 3, n)
    calls = {
        "ours": lambda: classify(KNeighborsClassifier(k), X, y, Q),
        "sk_kd_tree": lambda: classify(
            sk.KNeighborsClassifier(k, algorithm="kd_tree", n_jobs=1), X, y, Q
        ),
    }
    # Its "auto" is its k-d tree up to 15 features (below half the points as
    # neighbours): the same call, timed once.
    same_call = d <= 15 and k < n // 2
    if not same_call:
        calls["sk_auto"] = lambda: classify(sk.KNeighborsClassifier(k, n_jobs=1), X, y, Q)
    with threadpool_limits(1):
        t = interleaved(calls, repeats)
        same = (calls["ours"]() == calls["sk_kd_tree"]()).mean()
    if same_call:
        t["sk_auto"] = t["sk_kd_tree"]
    # The same classes, except where a vote or a k-th distance ties.
    assert same > 0.98, same
    chosen = KNeighborsClassifier(k).fit(X, y)._fit_method
    workload = f"{kind} n={n} d={d} k={k}"
    record("KNeighborsClassifier fit+predict", workload, t)
    ratios = "".join(f"{speedup(t[p], t['ours']):>18}" for p in PEERS)
    times = "".join(f"{t[name] * 1e3:>14.1f}" for name in ["ours", *PEERS])
    print(f"{workload:<34}{chosen:>9}{times}{ratios}", flush=True)


def measure_order(kind, n, m, d, rng, repeats):
    X, Q = points(kind, n, d, rng), points(kind, m, d, rng)
    tree = KDTree(X)

    def search(order):
        _nearby.FORCE = order
        tree.query(Q, 10)

    try:
        t = interleaved({"ours": lambda: search(True), "unordered": lambda: search(False)}, repeats)
    finally:
        _nearby.FORCE = None
    on = "yes" if _nearby.pays(m, n, d) else "no"
    workload = f"{kind} n={n} m={m} d={d} k=10"
    record("KDTree.query Z-order", workload, t)
    print(
        f"{workload:<42}{on:>6}{t['ours'] * 1e3:>12.1f}{t['unordered'] * 1e3:>12.1f}"
        f"{speedup(t['unordered'], t['ours']):>18}",
        flush=True,
    )


def main(argv: list[str] | None = None) -> None:
    parser = sweep_parser(__doc__.splitlines()[0], "the whole sweep")
    parser.add_argument("--k", type=int, nargs="*", help="only these k")
    parser.add_argument("--no-order", action="store_true", help="skip the Z-order table")
    args = parser.parse_args([] if argv is None else argv)
    rng = np.random.default_rng(args.seed)

    print(f"processor: {machine()}; one thread each; speed-up = scikit-learn's time / ours")
    line = f"{'fit + predict':<34}{'ours by':>9}" + "".join(
        f"{name + ' ms':>14}" for name in ["ours", *PEERS]
    )
    line += "".join(f"{'vs ' + p:>18}" for p in PEERS)
    print(f"{line}\n{'-' * len(line)}")
    for d in args.d or DIMS:
        for kind in args.kind or KINDS:
            for n in args.n or (FULL_SIZES if args.full else SIZES):
                for k in args.k or (FULL_KS if args.full else KS):
                    if args.full and not affordable(n, d, k):
                        continue
                    repeats = 1 if n >= 1_000_000 and d >= 16 else args.repeats
                    measure(kind, n, d, k, rng, repeats)
    if args.no_order:
        return
    print()
    line = f"{'KDTree.query, Z-order':<42}{'kept':>6}{'ordered ms':>12}{'plain ms':>12}"
    line += f"{'ordering':>18}"
    print(f"{line}\n{'-' * len(line)}")
    for d in ORDER_FULL_DIMS if args.full else ORDER_DIMS:
        for kind in args.kind or KINDS:
            for n, m in ORDER_FULL_SIZES if args.full else ORDER_SIZES:
                measure_order(kind, n, m, d, rng, args.repeats)


if __name__ == "__main__":
    main(sys.argv[1:])
