"""veldra.neighbors: the estimators as scikit-learn checks them, their exact
neighbours (bits, tie order, the vote), and agreement with scikit-learn's
own estimators on real data sets."""

import pickle
import subprocess
import sys

import numpy as np
import pytest
from neighbors_reference import brute_kneighbors
from sklearn import datasets
from sklearn import neighbors as sk
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, train_test_split
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks

from veldra.accel import KDTree, _nearby
from veldra.neighbors import KNeighborsClassifier, KNeighborsRegressor, NearestNeighbors
from veldra.neighbors._brute import smallest

from helpers import same_bits

ESTIMATORS = [
    NearestNeighbors(),
    NearestNeighbors(algorithm="brute", metric="manhattan"),
    KNeighborsClassifier(),
    KNeighborsClassifier(weights="distance", algorithm="brute"),
    KNeighborsRegressor(),
    KNeighborsRegressor(weights="distance", metric="sqeuclidean"),
]


@parametrize_with_checks(ESTIMATORS)
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def points(n, d, seed=0, grid=None):
    """n random points; on a grid of `grid` steps per axis, with many ties."""
    rng = np.random.default_rng(seed)
    X = rng.random((n, d))
    return np.floor(X * grid) if grid else X


SEARCHES = [
    ("euclidean", "kd_tree"),
    ("sqeuclidean", "kd_tree"),
    ("euclidean", "brute"),
    ("sqeuclidean", "brute"),
    ("manhattan", "brute"),
    ("cityblock", "auto"),
]


@pytest.mark.parametrize("metric, algorithm", SEARCHES)
@pytest.mark.parametrize("grid", [None, 3])
def test_kneighbors_exact(metric, algorithm, grid):
    X, Q = points(700, 4, 1, grid), points(60, 4, 2, grid)
    nn = NearestNeighbors(n_neighbors=7, algorithm=algorithm, metric=metric).fit(X)
    dist, ind = nn.kneighbors(Q)
    want_dist, want_ind = brute_kneighbors(X, Q, 7, metric)
    assert ind.dtype == np.intp
    assert same_bits(dist, want_dist)  # the same bits by either search
    if algorithm != "kd_tree":
        assert np.array_equal(ind, want_ind)  # ties by ascending row
    else:  # ties in the tree's order
        tree_dist, tree_ind = KDTree(X).query(Q, 7, squared=metric == "sqeuclidean")
        assert same_bits(dist, tree_dist) and np.array_equal(ind, tree_ind)


def clustered(n, d, seed=0):
    rng = np.random.default_rng(seed)
    return rng.random((10, d))[rng.integers(0, 10, n)] + 0.01 * rng.standard_normal((n, d))


@pytest.mark.parametrize(
    "X, k, chosen",
    [
        (points(3000, 3), 5, "kd_tree"),
        (points(3000, 16), 5, "brute"),  # spread evenly: the tree would visit most points
        (clustered(3000, 16), 5, "kd_tree"),
        (points(3000, 3), 1500, "brute"),  # half the points
        (np.zeros((300, 8)), 3, "kd_tree"),  # all at distance 0
    ],
)
def test_auto_chooses_by_the_points(X, k, chosen):
    assert KNeighborsClassifier(k).fit(X, np.arange(len(X)) % 2)._fit_method == chosen


@pytest.mark.parametrize("k", [1, 2, 9, 40])
@pytest.mark.parametrize("n", [5, 300, 5000])
def test_smallest_picks_by_value_then_column(k, n):
    if k > n:
        pytest.skip("fewer columns than k")
    rng = np.random.default_rng(n + k)
    D = rng.integers(0, 6, (30, n)).astype(float)  # ties everywhere, at the k-th too
    D[3] = 2.0
    D[4, -3:] = -1.0  # the least values in the last columns, outside every group
    order = np.lexsort((np.broadcast_to(np.arange(n), D.shape), D))[:, :k]
    values, cols = smallest(D, k)
    assert np.array_equal(cols, order)
    assert same_bits(values, np.take_along_axis(D, order, 1))


def test_training_points_without_themselves():
    # Four duplicates: the last is crowded out of its own three nearest, and
    # its first neighbour is dropped instead, as scikit-learn drops it.
    X = np.array([[0.0], [0.0], [0.0], [0.0], [1.0]])
    nn = NearestNeighbors(n_neighbors=2, algorithm="brute").fit(X)
    dist, ind = nn.kneighbors()
    assert ind.tolist() == [[1, 2], [0, 2], [0, 1], [1, 2], [0, 1]]
    assert dist.tolist() == [[0.0, 0.0]] * 4 + [[1.0, 1.0]]
    graph = nn.kneighbors_graph(mode="distance")
    assert graph.shape == (5, 5) and graph[4].toarray().tolist() == [[1.0, 1.0, 0, 0, 0]]
    assert nn.kneighbors_graph([[0.2]], 3).toarray().tolist() == [[1.0, 1.0, 1.0, 0.0, 0.0]]
    # Without ties, the same as scikit-learn's.
    X = points(200, 3, 3)
    theirs = sk.NearestNeighbors(n_neighbors=4).fit(X).kneighbors()
    assert np.array_equal(NearestNeighbors(n_neighbors=4).fit(X).kneighbors()[1], theirs[1])


# Votes and their ties: (training points, labels, weights, k, queries).
VOTES = {
    "tie of two classes: the smaller label": ([[0.0], [1.0], [3.0]], [5, 2, 9], "uniform", 2),
    "three-way tie": ([[0.0], [1.0], [2.0]], [2, 1, 0], "uniform", 3),
    "one duplicate of the query decides": ([[0.0], [1.0], [3.0]], [5, 2, 9], "distance", 3),
    "two duplicates tie": ([[0.0], [1.0], [1.0], [3.0]], [5, 2, 9, 9], "distance", 3),
    "weighted by distance": ([[0.0], [1.0], [1.5], [4.0]], [1, 0, 0, 1], "distance", 4),
    "string labels": ([[0.0], [1.0], [3.0]], ["b", "a", "b"], "uniform", 2),
}


@pytest.mark.parametrize("case", VOTES)
def test_votes_as_scikit_learn(case):
    X, y, weights, k = VOTES[case]
    Q = [[0.4], [1.0], [1.2], [2.6], [3.0]]
    # Its k-d tree: its brute force expands the squares, with other bits.
    ours = KNeighborsClassifier(k, weights=weights).fit(X, y)
    theirs = sk.KNeighborsClassifier(k, weights=weights, algorithm="kd_tree").fit(X, y)
    assert np.array_equal(ours.predict(Q), theirs.predict(Q))
    assert same_bits(ours.predict_proba(Q), theirs.predict_proba(Q))
    assert np.array_equal(ours.classes_, theirs.classes_)
    targets = np.arange(len(y)) ** 2.0
    ours = KNeighborsRegressor(k, weights=weights).fit(X, targets)
    theirs = sk.KNeighborsRegressor(k, weights=weights, algorithm="kd_tree").fit(X, targets)
    assert same_bits(ours.predict(Q), theirs.predict(Q))


def test_callable_weights_and_several_outputs():
    X, Y = points(50, 3, 4), points(50, 2, 5)
    Q = points(10, 3, 6)
    weights = lambda d: np.exp(-d)  # noqa: E731
    ours = KNeighborsRegressor(4, weights=weights).fit(X, Y)
    theirs = sk.KNeighborsRegressor(n_neighbors=4, weights=weights, algorithm="kd_tree")
    theirs.fit(X, Y)
    assert same_bits(ours.predict(Q), theirs.predict(Q))
    with pytest.raises(ValueError, match="zero weight"):
        KNeighborsRegressor(2, weights=np.zeros_like).fit(X, Y).predict(Q)


def test_pickle_clone_pipeline_grid_search():
    X, y = datasets.load_iris(return_X_y=True)
    clf = KNeighborsClassifier(7, weights="distance").fit(X, y)
    back = pickle.loads(pickle.dumps(clf))
    assert "_tree" not in back.__getstate__()
    assert np.array_equal(back.kneighbors(X)[1], clf.kneighbors(X)[1])
    assert clone(clf).get_params() == clf.get_params() and not hasattr(clone(clf), "classes_")
    pipe = make_pipeline(StandardScaler(), KNeighborsClassifier())
    search = GridSearchCV(pipe, {"kneighborsclassifier__n_neighbors": [1, 5, 15]}, cv=3)
    search.fit(X, y)
    assert search.best_score_ > 0.9
    assert search.predict(X[:5]).tolist() == y[:5].tolist()


@pytest.mark.parametrize(
    "make, call, error, match",
    [
        (dict(), lambda e: e.fit([[0.0], [np.nan]]), ValueError, "NaN"),
        (dict(), lambda e: e.fit([[0.0], [1.0]]).kneighbors([[np.inf]]), ValueError, "infinity"),
        (dict(), lambda e: e.fit([[0.0, 1.0]]).kneighbors([[0.0]]), ValueError, "1 features"),
        (
            dict(n_neighbors=3),
            lambda e: e.fit([[0.0], [1.0]]).kneighbors(),
            ValueError,
            "at most 1",
        ),
        (dict(), lambda e: e.fit([[0.0], [1.0]]).kneighbors([[0.0]], 3), ValueError, "at most 2"),
        (dict(n_neighbors=0), lambda e: e.fit([[0.0]]), ValueError, "at least 1"),
        (dict(n_neighbors=2.0), lambda e: e.fit([[0.0]]), TypeError, "integer"),
        (dict(metric="cosine"), lambda e: e.fit([[0.0]]), ValueError, "metric must be"),
        (dict(algorithm="ball_tree"), lambda e: e.fit([[0.0]]), ValueError, "algorithm must"),
        (
            dict(algorithm="kd_tree", metric="manhattan"),
            lambda e: e.fit([[0.0]]),
            ValueError,
            "Euclidean distances only",
        ),
        (dict(), lambda e: e.fit([[0.0]]).kneighbors_graph(mode="x"), ValueError, "mode"),
    ],
)
def test_refused(make, call, error, match):
    with pytest.raises(error, match=match):
        call(NearestNeighbors(**make))


def test_bad_weights_refused():
    with pytest.raises(ValueError, match="weights must be"):
        KNeighborsClassifier(weights="far").fit([[0.0]], [1])


def test_without_scikit_learn():
    code = (
        "import sys; sys.modules['sklearn'] = None\n"
        "from veldra.accel import KDTree\n"
        "assert KDTree([[0.0], [1.0]]).query([[0.9]])[1].tolist() == [[1]]\n"
        "try:\n    import veldra.neighbors\nexcept ImportError as e:\n    print(e)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert 'pip install "veldra[learn]"' in out.stdout


@pytest.mark.parametrize("shape", [(3000, 3), (2500, 8)])
def test_nearby_order_changes_no_bit(shape, monkeypatch):
    X, Q = points(*shape, 7), points(4000, shape[1], 8)
    Q[::100] = X[:40]  # queries on points: distances 0
    tree = KDTree(X)
    monkeypatch.setattr(_nearby, "FORCE", False)
    plain = tree.query(Q, 6)
    monkeypatch.setattr(_nearby, "FORCE", True)
    ordered = tree.query(Q, 6)
    assert all(same_bits(a, b) for a, b in zip(plain, ordered))


# ------------------------------------------------- agreement with scikit-learn


def _data_sets():
    for name in ("iris", "wine", "breast_cancer", "digits"):
        yield name, *getattr(datasets, f"load_{name}")(return_X_y=True)
    X, y = datasets.make_classification(30_000, 8, n_informative=6, n_classes=4, random_state=0)
    yield "make_classification 30000", X, y


DATA_SETS = {name: (X, y) for name, X, y in _data_sets()}


def agreement(X, y, k, metric, weights):
    """(rows, rows with a tie at the k-th distance, other rows with a tied
    vote): asserts the same neighbours as scikit-learn's k-d tree wherever no
    two neighbours tie at the k-th distance (in the same order where no two
    of the k tie at all), and the same predictions there, tied votes
    included."""
    Xtr, Xte, ytr, _ = train_test_split(X, y, test_size=0.3, random_state=0)
    ours = KNeighborsClassifier(k, weights=weights, metric=metric).fit(Xtr, ytr)
    theirs = sk.KNeighborsClassifier(k, weights=weights, metric=metric, algorithm="kd_tree")
    theirs.fit(Xtr, ytr)
    dist, ind = ours.kneighbors(Xte, k + 1)
    sk_ind = theirs.kneighbors(Xte, return_distance=False)
    np.testing.assert_allclose(dist[:, :k], theirs.kneighbors(Xte)[0], rtol=1e-12)
    boundary = dist[:, k - 1] == dist[:, k]
    ind = ind[:, :k]
    assert np.array_equal(np.sort(ind[~boundary]), np.sort(sk_ind[~boundary]))
    distinct = (np.diff(dist, axis=1) > 0).all(axis=1)
    assert np.array_equal(ind[distinct], sk_ind[distinct])
    votes = ours._votes(Xte)
    tied = (votes == votes.max(axis=1, keepdims=True)).sum(axis=1) > 1
    predicted = ours.predict(Xte)
    assert np.array_equal(predicted, ours.classes_[votes.argmax(axis=1)])
    # The same classes, tied votes included (the smallest label, as theirs).
    assert np.array_equal(predicted[~boundary], theirs.predict(Xte)[~boundary])
    return len(Xte), int(boundary.sum()), int((tied & ~boundary).sum())


@pytest.mark.parametrize("name", DATA_SETS)
@pytest.mark.parametrize(
    "k, metric, weights", [(5, "euclidean", "uniform"), (10, "manhattan", "distance")]
)
def test_agrees_with_scikit_learn(name, k, metric, weights):
    rows, boundary, tied = agreement(*DATA_SETS[name], k, metric, weights)
    assert boundary + tied < rows // 2  # the comparison covers most rows
