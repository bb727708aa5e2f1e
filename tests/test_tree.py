"""veldra.tree: the estimators' contract, their splits against the split
search, and their agreement with scikit-learn's trees on real data sets."""

import pickle

import numpy as np
import pytest
from sklearn import datasets
from sklearn import tree as sk
from sklearn.base import clone
from sklearn.model_selection import GridSearchCV, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.utils.estimator_checks import parametrize_with_checks
from tree_agreement import compare, float32_data

from veldra.accel import best_split
from veldra.tree import DecisionTreeClassifier, DecisionTreeRegressor, export_text
from veldra.tree._grow import target_sums

from helpers import LAYOUTS, bits, laid_out, spread


@parametrize_with_checks(
    [
        DecisionTreeClassifier(),
        DecisionTreeRegressor(),
        DecisionTreeClassifier(max_features="sqrt", random_state=0, max_leaf_nodes=8),
        DecisionTreeRegressor(max_features=0.5, random_state=0, min_samples_leaf=2),
    ]
)
def test_sklearn_estimator_checks(estimator, check):
    check(estimator)


# ---------------------------------------------------------------- the splits


def _node_rows(tree, X):
    """The training rows of every node, found by walking X down the tree."""
    rows = {0: np.arange(X.shape[0])}
    for node in range(tree.node_count):
        f = tree.feature[node]
        if f >= 0:
            here = rows[node]
            left = X[here, f] <= tree.threshold[node]
            rows[tree.children_left[node]] = here[left]
            rows[tree.children_right[node]] = here[~left]
    return rows


def _quantised(n, m, seed):
    """Features with many equal values, some constant in large parts of the
    data, and duplicated columns: small nodes, ties and skipped features."""
    rng = np.random.default_rng(seed)
    X = np.round(rng.standard_normal((n, m)) * 2) / 2
    X[: n // 2, 1] = 0.0
    X[:, 3] = X[:, 0]
    return X


@pytest.mark.parametrize(
    "Tree, params, quantised",
    [
        (DecisionTreeClassifier, {}, True),
        (DecisionTreeRegressor, {}, True),
        (DecisionTreeClassifier, {}, False),
        (DecisionTreeRegressor, {}, False),
        (DecisionTreeClassifier, {"min_samples_leaf": 3, "max_leaf_nodes": 20}, True),
        (DecisionTreeRegressor, {"max_depth": 5, "min_samples_split": 7}, True),
    ],
)
def test_every_split_is_the_searchs_best_split_of_its_node(Tree, params, quantised):
    rng = np.random.default_rng(2)
    X = _quantised(300, 6, 1) if quantised else rng.standard_normal((300, 6))
    X[:, 4] = X[:, 2]  # two features that order every node alike
    classify = Tree is DecisionTreeClassifier
    y = rng.integers(0, 3, 300) if classify else X[:, 0] + rng.standard_normal(300)
    est = Tree(**params).fit(X, y)
    tree = est.tree_
    criterion = "gini" if classify else "squared_error"
    codes = np.unique(y, return_inverse=True)[1] if classify else y
    leaf = est.min_samples_leaf
    for node, rows in _node_rows(tree, X).items():
        found = best_split(X[rows], codes[rows], criterion=criterion, min_samples_leaf=leaf)
        if tree.feature[node] >= 0:
            assert found is not None
            assert (tree.feature[node], tree.threshold[node]) == (found.feature, found.threshold)
        else:
            assert tree.n_node_samples[node] == rows.size


def test_ties_go_to_the_lowest_feature():
    X = _quantised(200, 4, 3)
    y = np.random.default_rng(4).integers(0, 2, 200)
    twice = DecisionTreeClassifier().fit(np.hstack([X, X]), y)
    once = DecisionTreeClassifier().fit(X, y)
    assert twice.tree_.feature.max() < 4
    assert np.array_equal(twice.tree_.feature, once.tree_.feature)
    assert np.array_equal(twice.tree_.threshold, once.tree_.threshold)


def test_max_features_draws_are_reproducible():
    X = _quantised(300, 8, 5)
    y = X[:, 2] - X[:, 5] + np.random.default_rng(6).standard_normal(300)

    def fit(seed):
        return DecisionTreeRegressor(max_features=3, random_state=seed).fit(X, y).tree_

    assert np.array_equal(fit(0).threshold, fit(0).threshold)
    assert not np.array_equal(fit(0).feature, fit(1).feature)
    # Without max_features, random_state changes nothing.
    trees = [DecisionTreeRegressor(random_state=s).fit(X, y).tree_ for s in (0, 1)]
    assert np.array_equal(trees[0].threshold, trees[1].threshold)


@pytest.mark.parametrize("n", [1, 2, 31, 32, 33, 1000])
def test_node_sums_in_order_to_the_bit(n):
    # Either way of adding gives the bits of adding one after another.
    y = spread(np.random.default_rng(n), n)
    total = square = 0.0
    for v in y.tolist():
        total, square = total + v, square + v * v
    found = target_sums(y)
    assert bits(found[0]) == bits(total) and bits(found[1]) == bits(square)
    assert found[2] == (n == 1)


def test_splits_between_adjacent_doubles_and_near_the_largest():
    # Midpoints that round up to the larger value, or overflow to infinity,
    # would put every sample on one side: the split takes the value below,
    # or the node stays a leaf.
    a = np.nextafter(1.0, 2.0)
    b = np.nextafter(a, 2.0)
    assert best_split([[a], [b]], [0, 1], criterion="gini").threshold == b
    est = DecisionTreeClassifier().fit([[a], [b], [a]], [0, 1, 0])
    assert est.tree_.threshold[0] == a and est.get_n_leaves() == 2
    assert est.predict([[a], [b]]).tolist() == [0, 1]
    huge = DecisionTreeRegressor().fit([[1e308], [1.7e308]], [0.0, 1.0])
    assert huge.get_n_leaves() == 1 and huge.predict([[1e308]]).tolist() == [0.5]


@pytest.mark.parametrize("layout", LAYOUTS)
def test_fitting_leaves_the_data_alone(layout):
    # The training matrix is copied before its columns are reordered, in
    # whatever layout it comes, and the same data give the same tree.
    X = laid_out(_quantised(200, 5, 7), layout)
    y = laid_out(np.random.default_rng(8).standard_normal(200), layout)
    before = X.copy(), y.copy()
    first = DecisionTreeRegressor().fit(X, y).tree_
    assert np.array_equal(X, before[0]) and np.array_equal(y, before[1])
    second = DecisionTreeRegressor().fit(X, y).tree_
    assert np.array_equal(first.threshold, second.threshold)


# ---------------------------------------------------------------- the estimators


@pytest.mark.parametrize(
    "labels",
    [
        np.array(["setosa", "versicolor", "virginica"]),
        np.array([-5, 7, 100]),
        np.array(["x", "y", "z"], dtype=object),
    ],
)
def test_labels_of_any_kind(labels):
    iris = datasets.load_iris()
    y = labels[iris.target]
    est = DecisionTreeClassifier(max_depth=3).fit(iris.data, y)
    assert np.array_equal(est.classes_, labels)
    codes = DecisionTreeClassifier(max_depth=3).fit(iris.data, iris.target)
    assert np.array_equal(est.predict(iris.data), labels[codes.predict(iris.data)])
    assert np.array_equal(est.predict_proba(iris.data), codes.predict_proba(iris.data))


@pytest.mark.parametrize(
    "Tree, X, y, error, match",
    [
        (DecisionTreeClassifier, [[0.0], [np.nan]], [0, 1], ValueError, "Input X contains NaN"),
        (DecisionTreeRegressor, [[0.0], [np.inf]], [0, 1], ValueError, "Input X contains inf"),
        (DecisionTreeRegressor, [[0.0], [1.0]], [0, np.nan], ValueError, "Input y contains NaN"),
        (DecisionTreeClassifier, [[0.0], [1.0]], [0.5, 0.7], ValueError, "Unknown label type"),
        (DecisionTreeRegressor, [0.0, 1.0], [0, 1], ValueError, "Expected 2D array"),
        (DecisionTreeClassifier, np.array([[1j], [2j]]), [0, 1], ValueError, "Complex data"),
        (DecisionTreeRegressor, [[0.0]] * 3, [0, 1], ValueError, "inconsistent numbers"),
    ],
)
def test_bad_data_is_refused(Tree, X, y, error, match):
    with pytest.raises(error, match=match):
        Tree().fit(X, y)


@pytest.mark.parametrize(
    "params, error, match",
    [
        ({"criterion": "entropy"}, ValueError, "criterion must be 'gini'"),
        ({"max_depth": 0}, ValueError, "max_depth must be at least 1"),
        ({"max_depth": 2.5}, TypeError, "max_depth must be an int or None"),
        ({"min_samples_split": 1}, ValueError, "min_samples_split must be at least 2"),
        ({"min_samples_leaf": 1.0}, ValueError, r"share of the samples, in \(0, 1\)"),
        ({"max_leaf_nodes": 1}, ValueError, "max_leaf_nodes must be at least 2"),
        ({"min_impurity_decrease": -1.0}, ValueError, "min_impurity_decrease must be"),
        ({"max_features": 5}, ValueError, r"max_features must be in \[1, n_features=4\]"),
        ({"max_features": "all"}, ValueError, "max_features must be None"),
    ],
)
def test_bad_parameters_are_refused_at_fit(params, error, match):
    est = DecisionTreeClassifier(**params)  # scikit-learn checks at fit, not here
    with pytest.raises(error, match=match):
        est.fit(datasets.load_iris().data, datasets.load_iris().target)


def test_predict_checks_its_input():
    iris = datasets.load_iris()
    est = DecisionTreeClassifier().fit(iris.data, iris.target)
    with pytest.raises(ValueError, match="X has 3 features, but DecisionTreeClassifier"):
        est.predict(iris.data[:, :3])
    with pytest.raises(ValueError, match="Input X contains NaN"):
        est.predict(np.full((1, 4), np.nan))


def test_fractions_and_limits():
    X, y = datasets.load_diabetes(return_X_y=True)
    est = DecisionTreeRegressor(min_samples_leaf=0.05).fit(X, y)
    assert est.tree_.n_node_samples.min() >= np.ceil(0.05 * len(y))
    assert DecisionTreeRegressor(max_depth=3).fit(X, y).get_depth() == 3
    assert DecisionTreeRegressor(max_leaf_nodes=7).fit(X, y).get_n_leaves() == 7
    stump = DecisionTreeRegressor(min_impurity_decrease=1e9).fit(X, y)
    assert stump.get_n_leaves() == 1 and not stump.feature_importances_.any()


def test_scikit_learn_tools_take_the_estimators():
    X, y = datasets.load_wine(return_X_y=True)
    est = DecisionTreeClassifier(max_depth=3).fit(X, y)
    again = pickle.loads(pickle.dumps(est))
    assert np.array_equal(again.predict_proba(X), est.predict_proba(X))
    assert clone(est).get_params() == est.get_params()
    pipe = make_pipeline(StandardScaler(), DecisionTreeClassifier(max_depth=3)).fit(X, y)
    assert pipe.score(X, y) > 0.9
    search = GridSearchCV(DecisionTreeClassifier(), {"max_depth": [1, 3]}, cv=3).fit(X, y)
    assert search.best_params_ == {"max_depth": 3}
    scores = cross_val_score(DecisionTreeRegressor(max_depth=2), X, y.astype(float), cv=3)
    assert scores.shape == (3,)


def test_feature_names_from_a_data_frame():
    pd = pytest.importorskip("pandas")
    iris = datasets.load_iris(as_frame=True)
    est = DecisionTreeClassifier(max_depth=2).fit(iris.data, iris.target)
    assert list(est.feature_names_in_) == list(iris.data.columns)
    assert est.n_features_in_ == 4
    plain = DecisionTreeClassifier(max_depth=2).fit(iris.data.to_numpy(), iris.target)
    assert np.array_equal(est.predict(iris.data), plain.predict(iris.data.to_numpy()))
    assert isinstance(iris.data, pd.DataFrame)


def test_without_scikit_learn(child):
    # scikit-learn hidden: the kernels' layer imports and runs, the trees
    # say what to install.
    out = child(
        """
        import sys
        sys.modules["sklearn"] = None
        from veldra.accel import best_split
        print(best_split([[0.0], [1.0]], [0, 1], criterion="gini"))
        try:
            import veldra.tree
        except ImportError as exc:
            print(exc)
        """
    )
    assert "Split(feature=0, threshold=0.5, score=0.0)" in out
    assert 'pip install "veldra[learn]"' in out


# ---------------------------------------------------------------- beside scikit-learn

REAL = ["iris", "wine", "breast_cancer", "digits", "diabetes"]


@pytest.fixture(scope="module", params=REAL)
def real(request):
    data = getattr(datasets, f"load_{request.param}")()
    classify = request.param != "diabetes"
    y = data.target if classify else data.target.astype(np.float64)
    return request.param, float32_data(data.data), y, classify


def test_same_trees_as_scikit_learn_at_every_depth_but_ties(real):
    name, X, y, classify = real
    ours_cls = DecisionTreeClassifier if classify else DecisionTreeRegressor
    theirs_cls = sk.DecisionTreeClassifier if classify else sk.DecisionTreeRegressor
    full = ours_cls().fit(X, y).get_depth()
    for depth in range(1, full + 1):
        ours = ours_cls(max_depth=depth).fit(X, y)
        theirs = theirs_cls(max_depth=depth, random_state=0).fit(X, y)
        found = compare(ours, theirs, X, y, classify)
        assert not found.disagreements, (name, depth, found.disagreements)
        assert found.same == found.rows, (name, depth, str(found))
        assert found.rows + found.tied_rows == len(y)


@pytest.mark.parametrize(
    "params",
    [
        {"max_leaf_nodes": 12},
        {"min_samples_leaf": 5},
        {"min_samples_split": 20, "max_depth": 6},
        {"min_impurity_decrease": 0.01},
    ],
)
def test_same_limits_as_scikit_learn(params):
    X, y = datasets.load_breast_cancer(return_X_y=True)
    X = float32_data(X)
    ours = DecisionTreeClassifier(**params).fit(X, y)
    theirs = sk.DecisionTreeClassifier(**params, random_state=0).fit(X, y)
    found = compare(ours, theirs, X, y, True)
    assert not found.disagreements and found.same == found.rows


def test_same_text_apply_and_importances_as_scikit_learn():
    # A tree with no tie: the same nodes in the same order.
    wine = datasets.load_wine()
    X = float32_data(wine.data)
    ours = DecisionTreeClassifier(max_depth=3).fit(X, wine.target)
    theirs = sk.DecisionTreeClassifier(max_depth=3, random_state=0).fit(X, wine.target)
    for kwargs in (
        {},
        {"feature_names": wine.feature_names, "show_weights": True},
        {"max_depth": 1, "decimals": 4, "spacing": 2},
    ):
        assert export_text(ours, **kwargs) == sk.export_text(theirs, **kwargs)
    assert np.array_equal(ours.apply(X), theirs.apply(X))
    assert np.allclose(ours.feature_importances_, theirs.feature_importances_, rtol=1e-12)
    X, y = datasets.load_diabetes(return_X_y=True)
    X = float32_data(X)
    ours = DecisionTreeRegressor(max_depth=3).fit(X, y)
    theirs = sk.DecisionTreeRegressor(max_depth=3, random_state=0).fit(X, y)
    assert export_text(ours, decimals=3) == sk.export_text(theirs, decimals=3)
