"""Demo of every accelerated-kernel module on small generated data."""

import numpy as np

from veldra.accel import _convpool, _pairmetric, _splitscan
from veldra.accel._knnindex import KnnIndex


def pairmetric() -> None:
    rng = np.random.default_rng(0)
    X = rng.standard_normal((4, 3))
    Y = rng.standard_normal((3, 3))
    print("X rows:", X.shape[0], "Y rows:", Y.shape[0], "features:", X.shape[1])
    for name in (
        "pairwise_squared_euclidean",
        "pairwise_distances",
        "pairwise_manhattan_distances",
    ):
        out = getattr(_pairmetric, name)(X, Y)
        print(f"{name}:")
        print(np.array2string(out, precision=4))


def knnindex() -> None:
    rng = np.random.default_rng(42)
    points = rng.random((1000, 3))
    queries = np.vstack([points[[0, 500]], rng.random((2, 3))])
    index = KnnIndex(points)
    idx, dst = index.query(queries, 3)
    print(f"KnnIndex over {len(points)} points in 3-d, 3 nearest of {len(queries)} queries")
    for q, row_idx, row_dst in zip(queries, idx, dst):
        pairs = ", ".join(f"{i} ({s:.5f})" for i, s in zip(row_idx, row_dst))
        print(f"  query {np.round(q, 3)}: rows {pairs}  [squared distances]")
    print(
        "query equal to stored rows 0 and 500 finds them first:",
        idx[0, 0] == 0 and idx[1, 0] == 500 and dst[0, 0] == 0.0,
    )


def convpool() -> None:
    X = np.arange(1.0, 17.0).reshape(1, 4, 4, 1)
    print("image (1, 4, 4, 1):")
    print(X[0, :, :, 0])
    cols, OH, OW = _convpool.im2col(X, 2, 2, stride=2)
    print(f"im2col 2x2 stride 2: {OH}x{OW} windows, one per row:")
    print(cols)
    back = _convpool.col2im(np.ones((9, 4)), X.shape, 2, 2, stride=1)
    print("col2im of ones, 2x2 stride 1 (windows covering each pixel):")
    print(back[0, :, :, 0])
    out, argmax = _convpool.maxpool_forward(X, 2, 2)
    print(
        "maxpool_forward 2x2 stride 2: maxima",
        out[0, :, :, 0].tolist(),
        "positions",
        argmax[0, :, :, 0].tolist(),
    )
    dX = _convpool.maxpool_backward(np.ones_like(out), argmax, X.shape, 2, 2)
    print("maxpool_backward of ones routes to the maxima:")
    print(dX[0, :, :, 0])


def splitscan() -> None:
    rng = np.random.default_rng(0)
    n, m = 12, 3
    X = np.round(rng.standard_normal((n, m)), 1)
    print("node of", n, "samples and", m, "features; labels mostly follow feature 1")
    y = np.where(X[:, 1] > 0.2, 7, -1)
    y[:2] = 3  # two samples of a third class
    print("labels:", y.tolist())
    for leaf in (1, 3, 7):
        print(
            f"classifier, min_samples_leaf={leaf}:", _splitscan._best_split_classifier(X, y, leaf)
        )
    t = 2.0 * X[:, 0] + 0.1 * rng.standard_normal(n)
    print("targets follow feature 0:", np.array2string(t, precision=2))
    for leaf in (1, 4):
        print(f"regressor, min_samples_leaf={leaf}:", _splitscan._best_split_regressor(X, t, leaf))
    print("pure node:", _splitscan._best_split_classifier(X, np.full(n, 5), 1))


def neighbors() -> None:
    try:
        from veldra.neighbors import KNeighborsClassifier, NearestNeighbors
    except ImportError as exc:  # scikit-learn not installed
        print(exc)
        return
    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0], [4.0, 0.0], [2.0, 3.0]])
    y = rng.integers(0, 3, 300)
    X = centres[y] + rng.standard_normal((300, 2))
    clf = KNeighborsClassifier(n_neighbors=7).fit(X[:200], y[:200])
    print(f"KNeighborsClassifier(7), {clf._fit_method} search: 3 classes, 200 training points")
    print(f"  accuracy on the other 100: {clf.score(X[200:], y[200:]):.2f}")
    print(f"  class shares near (2, 1.5): {np.round(clf.predict_proba([[2.0, 1.5]])[0], 3)}")
    tie = KNeighborsClassifier(n_neighbors=2).fit([[0.0], [1.0]], ["b", "a"])
    print("  a tied vote (one 'b', one 'a') goes to the smallest label:", tie.predict([[0.5]])[0])
    dist, ind = NearestNeighbors(n_neighbors=2).fit(X).kneighbors()
    print("  each training point's two nearest others (X=None), first three:", ind[:3].tolist())


if __name__ == "__main__":
    for section in (pairmetric, knnindex, convpool, splitscan):
        print(f"== veldra.accel._{section.__name__} ==")
        section()
        print()
    print("== veldra.neighbors ==")
    neighbors()
