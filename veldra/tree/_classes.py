"""DecisionTreeClassifier and DecisionTreeRegressor: scikit-learn estimators
that grow their trees with `veldra.accel.best_split`."""

import math
from typing import Any, Literal, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import (  # type: ignore[import-untyped]
    BaseEstimator,
    ClassifierMixin,
    RegressorMixin,
)
from sklearn.utils import check_random_state  # type: ignore[import-untyped]
from sklearn.utils.multiclass import (  # type: ignore[import-untyped]
    check_classification_targets,
)
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_is_fitted,
    validate_data,
)

from veldra.tree._grow import Limits, Tree, grow

MaxFeatures = int | float | Literal["sqrt", "log2"] | None
RandomState = int | np.random.RandomState | None

_NOTES = """
    The tree is exact and deterministic: every split is the one
    `veldra.accel.best_split` finds for the node, over every feature and
    every midpoint between two consecutive distinct values, scored in
    float64 in a fixed order; among equal scores the lowest feature wins,
    then the lowest threshold. The same data give the same tree, bit for
    bit, on every machine, instruction-set level and compiler; no
    `random_state` is needed for that. scikit-learn's trees visit features in
    a random order (its `random_state`) and keep the first of equal scores
    in that order, so the two differ where two candidate splits tie. Unlike
    scikit-learn's, X is not rounded to float32: float64 values are split as
    they are, and thresholds are float64 midpoints (where a midpoint rounds
    up to the larger of two adjacent doubles, the smaller one; where it
    overflows, no split).

    Growth is depth first, nodes numbered in preorder (a node's left subtree
    before its right child, as scikit-learn numbers them);
    with `max_leaf_nodes`, best first: the leaf whose split decreases the
    impurity most is split next, the earlier made among equal decreases, and
    the children of a split are numbered in turn as it is made. A node stays
    a leaf when `max_depth` is reached, it has fewer than
    `min_samples_split` samples or fewer than ``2 * min_samples_leaf``, its
    targets are all equal, no split is admitted, or the split's weighted
    impurity decrease ``n_node / n * (impurity - score)`` is below
    `min_impurity_decrease`.

    X is taken as scikit-learn's estimators take it (`validate_data`:
    arrays, lists, data frames, converted to float64, exactly from float32
    and integers up to 2**53); NaN or infinite values in X or y are refused
    with ValueError, as are sparse matrices (TypeError). Samples have no
    weights, and y has one output.

    Every check of `sklearn.utils.estimator_checks` applies and passes.
"""


class _BaseTree(BaseEstimator):  # type: ignore[misc]
    """What the two trees share: parameters, growth, prediction of leaves.
    `_CRITERION` is the one criterion each searches."""

    criterion: str | None
    max_depth: int | None
    min_samples_split: int | float
    min_samples_leaf: int | float
    max_features: MaxFeatures
    random_state: RandomState
    max_leaf_nodes: int | None
    min_impurity_decrease: float
    tree_: Tree
    n_features_in_: int
    max_features_: int

    _CRITERION = ""

    def __init__(
        self,
        *,
        criterion: str | None = None,
        max_depth: int | None = None,
        min_samples_split: int | float = 2,
        min_samples_leaf: int | float = 1,
        max_features: MaxFeatures = None,
        random_state: RandomState = None,
        max_leaf_nodes: int | None = None,
        min_impurity_decrease: float = 0.0,
    ) -> None:
        self.criterion = criterion
        self.max_depth = max_depth
        self.min_samples_split = min_samples_split
        self.min_samples_leaf = min_samples_leaf
        self.max_features = max_features
        self.random_state = random_state
        self.max_leaf_nodes = max_leaf_nodes
        self.min_impurity_decrease = min_impurity_decrease

    def _grow(self, X: NDArray[np.float64], y: NDArray[Any], n_classes: int) -> None:
        limits = self._limits(*X.shape)
        rng = None
        if limits.max_features < X.shape[1]:
            rng = check_random_state(self.random_state)
        self.max_features_ = limits.max_features
        self.tree_ = grow(X, y, n_classes, limits, rng)

    def _limits(self, n_samples: int, n_features: int) -> Limits:
        if self.criterion not in (None, self._CRITERION):
            raise ValueError(
                f"criterion must be {self._CRITERION!r} (the only one this tree searches); "
                f"got {self.criterion!r}"
            )
        return Limits(
            max_depth=_count("max_depth", self.max_depth, 1, none=True),
            min_samples_split=max(
                2, _count_or_share("min_samples_split", self.min_samples_split, 2, n_samples, True)
            ),
            min_samples_leaf=_count_or_share(
                "min_samples_leaf", self.min_samples_leaf, 1, n_samples, False
            ),
            max_leaf_nodes=_count("max_leaf_nodes", self.max_leaf_nodes, 2, none=True),
            min_impurity_decrease=_decrease(self.min_impurity_decrease),
            max_features=_max_features(self.max_features, n_features),
        )

    def _check_X(self, X: ArrayLike) -> NDArray[np.float64]:
        check_is_fitted(self)
        checked: NDArray[np.float64] = validate_data(
            self, X, reset=False, dtype=np.float64, ensure_all_finite=True
        )
        return checked

    def apply(self, X: ArrayLike) -> NDArray[np.intp]:
        """The node number of the leaf each sample of X reaches."""
        checked = self._check_X(X)
        return self.tree_.apply(checked)

    def get_depth(self) -> int:
        """The depth of the tree: the most splits from the root to a leaf."""
        check_is_fitted(self)
        return self.tree_.max_depth

    def get_n_leaves(self) -> int:
        """The number of leaves of the tree."""
        check_is_fitted(self)
        return self.tree_.n_leaves

    @property
    def feature_importances_(self) -> NDArray[np.float64]:
        """Each feature's share of the weighted impurity decrease of all
        splits (scikit-learn's "Gini importance"), summing to 1; all zero for
        a tree of one leaf."""
        check_is_fitted(self)
        tree = self.tree_
        inner = tree.feature >= 0
        total = np.zeros(self.n_features_in_)
        np.add.at(total, tree.feature[inner], tree.improvement[inner])
        whole = total.sum()
        return total / whole if whole > 0 else total

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = False
        tags.input_tags.sparse = False
        tags.target_tags.multi_output = False
        return tags


class DecisionTreeClassifier(ClassifierMixin, _BaseTree):  # type: ignore[misc]
    """A decision tree classifier, split by Gini impurity.

    Parameters
    ----------
    criterion : {"gini"} or None, default None
        The impurity each split lowers: Gini, the one searched (None: Gini).
    max_depth : int or None, default None
        The most splits from the root to a leaf; None grows until the other
        limits stop it.
    min_samples_split : int or float, default 2
        The fewest samples of a node that is split (a float: that share of
        the samples, rounded up).
    min_samples_leaf : int or float, default 1
        The fewest samples on each side of a split (a float: that share of
        the samples, rounded up).
    max_features : int, float, "sqrt", "log2" or None, default None
        Features searched per node: None searches all; otherwise that many
        (a float: that share of the features; "sqrt", "log2": of their
        number, at least 1), drawn at random without replacement from the
        features not constant in the node, by `random_state`.
    random_state : int, RandomState or None, default None
        The draws of `max_features` (unused without it): an int gives the
        same tree on every run.
    max_leaf_nodes : int or None, default None
        Grow best first to at most this many leaves.
    min_impurity_decrease : float, default 0.0
        Split a node only if ``n_node / n * (impurity - score)`` is at least
        this (`score`: the split's weighted impurity of the children).

    Attributes
    ----------
    classes_ : ndarray
        The class labels, sorted; `predict` returns them. Any labels
        scikit-learn takes (ints, strings, ...) are numbered by their rank.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
        The column names of X when it had them (a data frame).
    max_features_ : int
        Features searched per node.
    tree_ : Tree
        The nodes: children, feature, threshold, impurity, samples, value
        (the share of each class).
    feature_importances_ : ndarray

    Notes
    -----""" + _NOTES.replace("scores", "Gini scores", 1)

    _CRITERION = "gini"
    classes_: NDArray[Any]

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Grows the tree of (X, y); y holds one class label per row of X."""
        X_, y_ = validate_data(
            self, X, y, dtype=np.float64, ensure_all_finite=True, multi_output=False
        )
        check_classification_targets(y_)
        self.classes_, codes = np.unique(y_, return_inverse=True)
        self._grow(X_, codes.astype(np.int64), len(self.classes_))
        self._winner = self.tree_.value.argmax(axis=1)
        return self

    def predict(self, X: ArrayLike) -> NDArray[Any]:
        """The class of the leaf each sample reaches: its most frequent one,
        the first in `classes_` among equally frequent."""
        leaves = self.apply(X)
        return self.classes_[self._winner[leaves]]

    def predict_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """Each class's share of the training samples of the leaf each sample
        reaches, one column per class of `classes_`."""
        leaves = self.apply(X)
        return self.tree_.value[leaves]

    def predict_log_proba(self, X: ArrayLike) -> NDArray[np.float64]:
        """The logarithm of `predict_proba`."""
        with np.errstate(divide="ignore"):
            return np.log(self.predict_proba(X))


class DecisionTreeRegressor(RegressorMixin, _BaseTree):  # type: ignore[misc]
    (
        """A decision tree regressor, split by the variance of the targets.

    Parameters
    ----------
    criterion : {"squared_error"} or None, default None
        The impurity each split lowers: the variance of the targets (the
        mean squared error of predicting each child by its mean; None:
        the same).
    max_depth, min_samples_split, min_samples_leaf, max_features, random_state, max_leaf_nodes, min_impurity_decrease
        As for `DecisionTreeClassifier`.

    Attributes
    ----------
    n_features_in_ : int
    feature_names_in_ : ndarray of str
    max_features_ : int
    tree_ : Tree
        The nodes; value: the mean of each node's targets.
    feature_importances_ : ndarray

    Notes
    -----"""
        + _NOTES.replace("scores", "variance scores", 1)
        + """
    A node's mean and variance are computed from the sums of its targets and
    of their squares, added one after another in row order (the variance as
    the mean of the squares minus the squared mean, as the split search
    scores). A node whose variance so computed is below 1e-15 is not split.
    The search adds the targets of equal feature values in the order
    `np.argsort` leaves them, which NumPy does not define: a NumPy that
    orders ties otherwise may round a score otherwise, which changes the
    tree only where two splits score alike to the last bits.
    """
    )

    _CRITERION = "squared_error"

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Grows the tree of (X, y); y holds one real target per row of X."""
        X_, y_ = validate_data(
            self,
            X,
            y,
            dtype=np.float64,
            ensure_all_finite=True,
            multi_output=False,
            y_numeric=True,
        )
        self._grow(X_, np.asarray(y_, dtype=np.float64), 0)
        return self

    def predict(self, X: ArrayLike) -> NDArray[np.float64]:
        """The mean of the training targets of the leaf each sample reaches."""
        leaves = self.apply(X)
        predicted: NDArray[np.float64] = self.tree_.value[leaves, 0]
        return predicted


# ---------------------------------------------------------------- parameters


def _int(value: object) -> int | None:
    """`value` as an int if it is one (a NumPy integer too, not a bool)."""
    if isinstance(value, (int, np.integer)) and not isinstance(value, (bool, np.bool_)):
        return int(value)
    return None


def _real(value: object) -> float | None:
    """`value` as a float if it is a float (a NumPy one too)."""
    return float(value) if isinstance(value, (float, np.floating)) else None


def _count(name: str, value: object, least: int, *, none: bool = False) -> Any:
    if value is None and none:
        return None
    number = _int(value)
    if number is None:
        kind = "an int or None" if none else "an int"
        raise TypeError(f"{name} must be {kind}, got {value!r}")
    if number < least:
        raise ValueError(f"{name} must be at least {least}, got {number}")
    return number


def _count_or_share(name: str, value: object, least: int, n: int, whole: bool) -> int:
    """An int of at least `least`, or a float share of the n samples in
    (0, 1] (`whole`) or (0, 1), rounded up."""
    share = _real(value)
    if share is not None:
        if not (0.0 < share < 1.0 or (whole and share == 1.0)):
            raise ValueError(
                f"{name} as a float is a share of the samples, in (0, 1{']' if whole else ')'}; "
                f"got {share}"
            )
        return max(1, math.ceil(share * n))
    result: int = _count(name, value, least)
    return result


def _decrease(value: object) -> float:
    count = _int(value)
    number = _real(value) if count is None else float(count)
    if number is None or not number >= 0.0:
        raise ValueError(f"min_impurity_decrease must be a real number >= 0, got {value!r}")
    return number


def _max_features(value: object, m: int) -> int:
    if value is None:
        return m
    if value == "sqrt":
        return max(1, int(math.sqrt(m)))
    if value == "log2":
        return max(1, int(math.log2(m)))
    count, share = _int(value), _real(value)
    if count is not None:
        if not 1 <= count <= m:
            raise ValueError(f"max_features must be in [1, n_features={m}], got {count}")
        return count
    if share is not None:
        if not 0.0 < share <= 1.0:
            raise ValueError(f"max_features as a float is a share in (0, 1], got {share}")
        return max(1, int(share * m))
    raise ValueError(f'max_features must be None, an int, a float, "sqrt" or "log2"; got {value!r}')
