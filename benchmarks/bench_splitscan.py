"""Split search of one tree node beside scikit-learn's depth-1 trees, same process.

For each workload the node (X, y) is the same for all three: our search, a
DecisionTreeClassifier/DecisionTreeRegressor with max_depth=1 fitted on it (the
peer a user would pick), and the m calls np.argsort(X[:, j]) alone, which our
search makes and cannot go below. Features are continuous (standard normal)
or quantised (the same rounded to a grid of 1/64: many equal values). Calls run
in interleaved repeats; each figure is the best of them. Prints the times and
two speed-ups, the other's time over ours: over the peer (above 1x we are
faster) and over the argsort floor (below 1x always; near 1x the search costs
little beyond its sorts).
"""

import numpy as np
from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from veldra.accel import _splitscan

from common import interleaved, record, speedup

WORKLOADS = [
    # (kind, n, m, classes, features)
    ("classifier", 10_000, 20, 3, "continuous"),
    ("classifier", 10_000, 20, 3, "quantised"),
    ("regressor", 100_000, 10, None, "continuous"),
    ("regressor", 100_000, 10, None, "quantised"),
]


def node(kind, n, m, n_classes, features, rng):
    X = rng.standard_normal((n, m))
    if features == "quantised":
        X = np.round(X * 64) / 64
    if kind == "classifier":
        return X, rng.integers(0, n_classes, n)
    return X, X[:, 0] * 0.5 + rng.standard_normal(n)


def main() -> None:
    rng = np.random.default_rng(0)
    print("split search vs scikit-learn depth-1 trees, and vs the np.argsort floor")
    print(
        f"{'workload':>39} {'ours ms':>9} {'sklearn ms':>11} {'argsort ms':>11}"
        f" {'vs sklearn':>14} {'vs argsort':>14}  same split"
    )
    for kind, n, m, n_classes, features in WORKLOADS:
        X, y = node(kind, n, m, n_classes, features, rng)
        search = (
            _splitscan._best_split_classifier
            if kind == "classifier"
            else _splitscan._best_split_regressor
        )
        tree = (DecisionTreeClassifier if kind == "classifier" else DecisionTreeRegressor)(
            max_depth=1
        )

        def ours():
            return search(X, y, 1)

        def floor():
            for j in range(m):
                np.argsort(X[:, j])

        t = interleaved(
            {"ours": ours, "sklearn": lambda: tree.fit(X, y), "argsort": floor}, repeats=15
        )
        feat, thr, _ = ours()
        # The peer splits at the same feature; its threshold is the same
        # midpoint up to its float32 feature values.
        same = tree.tree_.feature[0] == feat and abs(tree.tree_.threshold[0] - thr) < 1e-6
        label = f"{kind} n={n} m={m}" + (f" k={n_classes}" if n_classes else "") + f" {features}"
        record(search.__name__, label.split(" ", 1)[1], t, floors=["argsort"])
        print(
            f"{label:>39} {t['ours'] * 1e3:9.2f} {t['sklearn'] * 1e3:11.2f} {t['argsort'] * 1e3:11.2f}"
            f" {speedup(t['sklearn'], t['ours']):>14} {speedup(t['argsort'], t['ours']):>14}"
            f"  {'yes' if same else 'NO'}"
        )


if __name__ == "__main__":
    main()
