"""A tour of veldra on small generated data, through the public names the
README teaches. Each part of the package has its section: a function that
prints what it shows, listed in SECTIONS."""

import numpy as np

from veldra.accel import (
    KDTree,
    best_split,
    col2im,
    im2col,
    max_pool2d,
    max_pool2d_backward,
    pairwise_distances,
)


def distances() -> None:
    rng = np.random.default_rng(0)
    X, Y = rng.standard_normal((4, 3)), rng.standard_normal((3, 3))
    print("X: 4 points, Y: 3 points, 3 features")
    for metric in ("euclidean", "sqeuclidean", "manhattan"):
        print(f"pairwise_distances(X, Y, metric={metric!r}):")
        print(np.array2string(pairwise_distances(X, Y, metric=metric), precision=4))


def neighbours() -> None:
    rng = np.random.default_rng(42)
    points = rng.random((1000, 3))
    tree = KDTree(points)
    queries = np.vstack([points[[0, 500]], rng.random((2, 3))])
    found, rows = tree.query(queries, k=3)
    print(f"{tree}: the 3 nearest points of {len(queries)} queries, nearest first")
    for q, row, dist in zip(queries, rows, found):
        print(f"  query {np.round(q, 3)}: rows {row.tolist()} at {np.round(dist, 5).tolist()}")
    print("queries equal to rows 0 and 500 find them first:", rows[:2, 0].tolist() == [0, 500])


def images() -> None:
    X = np.arange(1.0, 17.0).reshape(1, 4, 4, 1)
    print("X: one 4 x 4 image of one channel, channels-last (N, H, W, C):")
    print(X[0, :, :, 0])
    cols, OH, OW = im2col(X, 2, stride=2)
    print(f"im2col(X, 2, stride=2): {OH} x {OW} windows, one per row:")
    print(cols)
    print("col2im of ones, 2 x 2 windows at stride 1 (how many windows cover each pixel):")
    print(col2im(np.ones((9, 4)), X.shape, 2)[0, :, :, 0])
    out, argmax = max_pool2d(X, 2)
    print("max_pool2d(X, 2): maxima", out[0, :, :, 0].tolist(), "at", argmax[0, :, :, 0].tolist())
    print("max_pool2d_backward of ones routes them to the maxima:")
    print(max_pool2d_backward(np.ones_like(out), argmax, X.shape, 2)[0, :, :, 0])


def splits() -> None:
    rng = np.random.default_rng(0)
    X = np.round(rng.standard_normal((12, 3)), 1)
    y = np.where(X[:, 1] > 0.2, 7, -1)
    y[:2] = 3  # two samples of a third class
    print("a node of 12 samples, 3 features; labels mostly follow feature 1:", y.tolist())
    for leaf in (1, 3, 7):
        found = best_split(X, y, criterion="gini", min_samples_leaf=leaf)
        print(f"  gini, min_samples_leaf={leaf}: {found}")
    t = 2.0 * X[:, 0] + 0.1 * rng.standard_normal(12)
    print("targets that follow feature 0:", np.array2string(t, precision=2))
    print("  squared_error:", best_split(X, t, criterion="squared_error"))
    print("a pure node has no split:", best_split(X, np.full(12, 5), criterion="gini"))


def tree() -> None:
    from sklearn.datasets import load_wine

    from veldra.tree import DecisionTreeClassifier, export_text

    wine = load_wine()
    est = DecisionTreeClassifier(max_depth=2).fit(wine.data, wine.target)
    print(f"DecisionTreeClassifier(max_depth=2) on wine ({wine.data.shape[0]} samples):")
    print(export_text(est, feature_names=wine.feature_names), end="")
    print(f"training accuracy {est.score(wine.data, wine.target):.3f}, {est.get_n_leaves()} leaves")


def learners() -> None:
    from veldra.neighbors import KNeighborsClassifier, NearestNeighbors

    rng = np.random.default_rng(3)
    centres = np.array([[0.0, 0.0], [4.0, 0.0], [2.0, 3.0]])
    y = rng.integers(0, 3, 300)
    X = centres[y] + rng.standard_normal((300, 2))
    clf = KNeighborsClassifier(n_neighbors=7).fit(X[:200], y[:200])
    print("KNeighborsClassifier(n_neighbors=7) on 200 points of 3 classes:")
    print(f"  accuracy on the other 100: {clf.score(X[200:], y[200:]):.2f}")
    print(f"  class shares near (2, 1.5): {np.round(clf.predict_proba([[2.0, 1.5]])[0], 3)}")
    tie = KNeighborsClassifier(n_neighbors=2).fit([[0.0], [1.0]], ["b", "a"])
    print("  a tied vote (one 'b', one 'a') goes to the smallest label:", tie.predict([[0.5]])[0])
    _, ind = NearestNeighbors(n_neighbors=2).fit(X).kneighbors()
    print("  the two nearest others of the first three points (X=None):", ind[:3].tolist())


# The sections in the order they run: (title, function).
SECTIONS = [
    ("veldra.accel: distance matrices", distances),
    ("veldra.accel: nearest neighbours", neighbours),
    ("veldra.accel: convolution and pooling", images),
    ("veldra.accel: decision-tree splits", splits),
    ("veldra.tree: decision trees", tree),
    ("veldra.neighbors: nearest-neighbour learners", learners),
]

if __name__ == "__main__":
    for title, show in SECTIONS:
        print(f"== {title} ==")
        show()
        print()
