"""veldra.tree's estimators beside scikit-learn's trees, same process, one thread.

For each data set and depth, our DecisionTreeClassifier/DecisionTreeRegressor
and scikit-learn's, with the same settings (scikit-learn's random_state=0),
are fitted on the same data in interleaved repeats, then predict its rows;
each figure is the best of the repeats. The data sets: make_classification
(100000 x 20, 3 classes, 10 informative features, seed 0), make_regression
(100000 x 20, 10 informative, noise 10, seed 0), two real ones that ship
with statsmodels, randhie (20190 x 9, regression) and fair (6366 x 8, two
classes), and two small real ones that ship with scikit-learn, digits
(1797 x 64, 10 classes) and diabetes (442 x 10, regression). Prints the times, the speed-ups (scikit-learn's time over ours)
and the node counts of both trees (ties can make them differ a little).

    ../.venv/bin/python bench_tree.py [--repeats 3] [--quick]
"""

import argparse

import numpy as np
from sklearn import datasets
from sklearn import tree as sk
from threadpoolctl import threadpool_limits

from veldra.tree import DecisionTreeClassifier, DecisionTreeRegressor

from common import interleaved, record, speedup

DEPTHS = [4, 8, 12, None]


def workloads(quick: bool):
    """(name, X, y, classification, depths)."""
    n = 20_000 if quick else 100_000
    X, y = datasets.make_classification(n, 20, n_informative=10, n_classes=3, random_state=0)
    yield f"classification {n}x20", X, y, True, DEPTHS
    X, y = datasets.make_regression(n, 20, n_informative=10, noise=10.0, random_state=0)
    yield f"regression {n}x20", X, y, False, DEPTHS
    # Real data of some size, shipped inside statsmodels (bench extra): the
    # RAND health insurance experiment's outpatient visits (regression) and
    # the Fair affairs survey (any affair or not).
    import statsmodels.api as sm

    rand = sm.datasets.randhie.load_pandas()
    X, y = rand.exog.to_numpy(np.float64), rand.endog.to_numpy(np.float64)
    yield f"randhie {X.shape[0]}x{X.shape[1]}", X, y, False, DEPTHS
    fair = sm.datasets.fair.load_pandas()
    X, y = fair.exog.to_numpy(np.float64), (fair.endog.to_numpy() > 0).astype(int)
    yield f"fair {X.shape[0]}x{X.shape[1]}", X, y, True, DEPTHS
    # Small real data shipped with scikit-learn: there the cost per node
    # decides.
    digits = datasets.load_digits()
    yield "digits 1797x64", digits.data, digits.target, True, [4, 8, None]
    diabetes = datasets.load_diabetes()
    yield "diabetes 442x10", diabetes.data, diabetes.target, False, [4, 8, None]


def main(repeats: int = 3, quick: bool = False) -> None:
    print("decision trees vs scikit-learn's, fit and predict of the training rows, one thread")
    print(
        f"{'workload':>34} {'fit ms':>9} {'sk fit ms':>10} {'fit':>14}"
        f" {'predict ms':>11} {'sk ms':>8} {'predict':>14} {'nodes':>13}"
    )
    with threadpool_limits(1):
        for name, X, y, classify, depths in workloads(quick):
            ours_cls = DecisionTreeClassifier if classify else DecisionTreeRegressor
            theirs_cls = sk.DecisionTreeClassifier if classify else sk.DecisionTreeRegressor
            X = np.ascontiguousarray(X, dtype=np.float64)
            for depth in depths:
                ours = ours_cls(max_depth=depth)
                theirs = theirs_cls(max_depth=depth, random_state=0)
                # Large full trees take seconds a fit: fewer repeats there.
                times = repeats if depth is not None and depth <= 8 else max(1, repeats - 1)
                fit = interleaved(
                    {"ours": lambda: ours.fit(X, y), "sklearn_tree": lambda: theirs.fit(X, y)},
                    repeats=times,
                )
                predict = interleaved(
                    {"ours": lambda: ours.predict(X), "sklearn_tree": lambda: theirs.predict(X)},
                    repeats=max(5, repeats),
                )
                label = f"{name} depth {'full' if depth is None else depth}"
                record("tree fit", label, fit)
                record("tree predict", label, predict)
                nodes = f"{ours.tree_.node_count}/{theirs.tree_.node_count}"
                print(
                    f"{label:>34} {fit['ours'] * 1e3:9.1f} {fit['sklearn_tree'] * 1e3:10.1f}"
                    f" {speedup(fit['sklearn_tree'], fit['ours']):>14}"
                    f" {predict['ours'] * 1e3:11.2f} {predict['sklearn_tree'] * 1e3:8.2f}"
                    f" {speedup(predict['sklearn_tree'], predict['ours']):>14} {nodes:>13}"
                )


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--quick", action="store_true", help="20000 rows instead of 100000")
    args = parser.parse_args()
    main(args.repeats, args.quick)
