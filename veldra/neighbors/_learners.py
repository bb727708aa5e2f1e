"""The three learners: the neighbours themselves, and the vote and the
average over them."""

from collections.abc import Callable
from typing import Any, Literal, Self

import numpy as np
from numpy.typing import ArrayLike, NDArray
from sklearn.base import ClassifierMixin, RegressorMixin  # type: ignore[import-untyped]
from sklearn.utils.multiclass import check_classification_targets  # type: ignore[import-untyped]
from sklearn.utils.validation import (  # type: ignore[import-untyped]
    check_is_fitted,
    column_or_1d,
)

from veldra.accel._distance import Metric
from veldra.neighbors._base import Algorithm, NeighborsBase

Weights = Literal["uniform", "distance"] | Callable[[NDArray[np.float64]], ArrayLike]

_NOTES = """
    Exact neighbours, in scikit-learn's conventions: the same parameters,
    attributes and results as scikit-learn's estimator of the same name,
    for the metrics and searches listed. `kneighbors` says how the
    neighbours are found and in which order ties come.

    Input is checked as scikit-learn checks it (``validate_data``):
    float64 arrays are read as they are, other numbers converted to
    float64; NaN, infinities, sparse matrices, complex numbers and a
    number of features other than at fit time are refused with ValueError
    or TypeError. The model keeps its own copy of the training points, and
    builds the k-d tree again when it is unpickled (a tree cannot be
    pickled). Searches run on one thread.
"""

_N_NEIGHBORS = """
    n_neighbors : int, default 5
        How many neighbours `kneighbors` (and the vote) takes."""

_SEARCH = """
    algorithm : {"auto", "kd_tree", "brute"}, default "auto"
        The search: the exact k-d tree (``veldra.accel.KDTree``), or every
        distance computed by the exact kernels, in blocks of query rows, with
        the nearest picked from each row. "auto" picks once, at fit time,
        from the training points and `n_neighbors`: brute force for
        `n_neighbors` of half the points or more (as scikit-learn); the
        tree in up to five features; above five, brute force where the
        points are spread so evenly that the k-th neighbour of 32 of them
        lies far against their median distance (beyond 0.43 of it at 8
        features, 0.27 at 16: the tree would visit most points), the tree
        otherwise (scikit-learn: brute force above 15 features, whatever
        the points). Manhattan distances are searched
        by brute force only.
    metric : {"euclidean", "sqeuclidean", "manhattan", "cityblock"}
        The distance; "sqeuclidean" reports squared Euclidean distances,
        "cityblock" is "manhattan".
"""

_ATTRIBUTES = """    n_features_in_ : int
    feature_names_in_ : ndarray of str, when X had string column names
    n_samples_fit_ : int
    effective_metric_ : str
        The metric, as given.
"""

_WEIGHTS = """
    weights : {"uniform", "distance"} or callable, default "uniform"
        "uniform": every neighbour counts 1. "distance": a neighbour counts
        the inverse of its distance; where some neighbours are at distance 0
        (exact duplicates of the query), those count 1 each and the others
        0, as in scikit-learn. A callable maps the (n_queries, n_neighbors)
        distances to weights of that shape."""


class NearestNeighbors(NeighborsBase):
    __doc__ = f"""Unsupervised nearest neighbours: `kneighbors` and
    `kneighbors_graph` over the training points.

    Parameters
    ----------{_N_NEIGHBORS}{_SEARCH}
    Attributes
    ----------
{_ATTRIBUTES}
    Notes
    -----{_NOTES}
    Examples
    --------
    >>> from veldra.neighbors import NearestNeighbors
    >>> nn = NearestNeighbors(n_neighbors=2).fit([[0.0], [1.0], [3.0]])
    >>> nn.kneighbors([[0.9]])
    (array([[0.1, 0.9]]), array([[1, 0]]))
    """

    def __init__(
        self,
        n_neighbors: int = 5,
        *,
        algorithm: Algorithm = "auto",
        metric: Metric = "euclidean",
    ) -> None:
        self.n_neighbors = n_neighbors
        self.algorithm = algorithm
        self.metric = metric

    def fit(self, X: ArrayLike, y: object = None) -> Self:
        """Keeps the training points X (n_samples, n_features) and builds
        their search; y is ignored."""
        self._fit(X)
        return self


class _Voting(NeighborsBase):
    """The parameters and the weights of the classifier and the regressor."""

    def __init__(
        self,
        n_neighbors: int = 5,
        *,
        weights: Weights = "uniform",
        algorithm: Algorithm = "auto",
        metric: Metric = "euclidean",
    ) -> None:
        self.n_neighbors = n_neighbors
        self.weights = weights
        self.algorithm = algorithm
        self.metric = metric

    def _weights(self, dist: NDArray[np.float64] | None) -> NDArray[np.float64] | None:
        """Each neighbour's weight, or None for uniform ones; scikit-learn's
        rule, operation for operation."""
        if self.weights == "uniform":
            return None
        assert dist is not None
        if self.weights == "distance":
            with np.errstate(divide="ignore"):
                w = 1.0 / dist
            infinite = np.isinf(w)
            rows = infinite.any(axis=1)
            w[rows] = infinite[rows]
        else:
            w = np.asarray(self.weights(dist), dtype=np.float64)
            if w.shape != dist.shape:
                raise ValueError(
                    f"weights must return an array of the distances' shape {dist.shape}, "
                    f"got {w.shape}"
                )
        if (w == 0).all(axis=1).any():
            raise ValueError(
                "all neighbours of some query have zero weight: "
                "change the weights function so that some neighbour counts"
            )
        return w

    def _check_weights(self) -> None:
        if not callable(self.weights) and self.weights not in ("uniform", "distance"):
            raise ValueError(
                f"weights must be 'uniform', 'distance' or a callable; got {self.weights!r}"
            )

    def _voters(
        self, X: ArrayLike | None
    ) -> tuple[NDArray[np.integer[Any]], NDArray[np.float64] | None]:
        """The neighbours of each query and their weights (None: uniform)."""
        uniform = self.weights == "uniform"
        dist, ind = self._neighbours(X, None, root=not uniform)
        return ind, None if uniform else self._weights(dist)


class KNeighborsClassifier(ClassifierMixin, _Voting):  # type: ignore[misc]
    __doc__ = f"""Classification by the vote of the nearest training points.

    Parameters
    ----------{_N_NEIGHBORS}{_WEIGHTS}{_SEARCH}
    Attributes
    ----------
    classes_ : ndarray of shape (n_classes,)
        The class labels, sorted.
{_ATTRIBUTES}
    Notes
    -----
    The vote: each class sums the weights of the neighbours of that class,
    nearest neighbour first; `predict_proba` gives each sum over their
    total, `predict` the class of the largest sum, and of equal sums the
    smallest label (the first in `classes_`), as scikit-learn resolves a
    tied vote. One output: y is a single column of labels.
    {_NOTES}
    Examples
    --------
    >>> from veldra.neighbors import KNeighborsClassifier
    >>> clf = KNeighborsClassifier(n_neighbors=2).fit([[0.0], [1.0], [3.0]], [5, 2, 9])
    >>> clf.predict([[0.4], [2.6]])  # a tie of 5 and 2, then of 2 and 9
    array([2, 2])
    >>> clf.predict_proba([[0.4]])
    array([[0.5, 0.5, 0. ]])
    """

    classes_: NDArray[Any]
    _y: NDArray[np.intp]

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Keeps the training points X (n_samples, n_features) and their
        labels y (n_samples,), and builds their search."""
        self._check_weights()
        labels = self._fit(X, y)
        labels = column_or_1d(labels, warn=True)
        check_classification_targets(labels)
        self.classes_, self._y = np.unique(labels, return_inverse=True)
        return self

    def _votes(self, X: ArrayLike | None) -> NDArray[np.float64]:
        check_is_fitted(self, "classes_")
        ind, w = self._voters(X)
        labels = self._y[ind]
        m, c = len(ind), len(self.classes_)
        if w is None:
            cell = labels + c * np.arange(m)[:, None]
            return np.bincount(cell.ravel(), minlength=m * c).reshape(m, c).astype(np.float64)
        votes = np.zeros((m, c))
        rows = np.arange(m)
        for j in range(ind.shape[1]):  # nearest first
            votes[rows, labels[:, j]] += w[:, j]
        return votes

    def predict(self, X: ArrayLike | None) -> NDArray[Any]:
        """The class of each query point (X=None: of each training point,
        without itself; see `kneighbors`)."""
        votes = self._votes(X)
        return self.classes_[votes.argmax(axis=1)]

    def predict_proba(self, X: ArrayLike | None) -> NDArray[np.float64]:
        """Each class's share of the vote, columns in the order of `classes_`."""
        votes = self._votes(X)
        total = votes.sum(axis=1)[:, None]
        total[total == 0.0] = 1.0
        votes /= total
        return votes


class KNeighborsRegressor(RegressorMixin, _Voting):  # type: ignore[misc]
    __doc__ = f"""Regression by the (weighted) mean of the nearest training
    points' targets.

    Parameters
    ----------{_N_NEIGHBORS}{_WEIGHTS}{_SEARCH}
    Attributes
    ----------
{_ATTRIBUTES}
    Notes
    -----
    `predict` takes the mean of the neighbours' targets (``np.mean`` over
    them), or with weights the sum of weight times target over the sum of
    the weights: scikit-learn's operations, so equal neighbours give equal
    bits. y may have several columns (outputs).
    {_NOTES}
    Examples
    --------
    >>> from veldra.neighbors import KNeighborsRegressor
    >>> reg = KNeighborsRegressor(n_neighbors=2).fit([[0.0], [1.0], [3.0]], [1.0, 2.0, 6.0])
    >>> reg.predict([[0.4], [2.5]])
    array([1.5, 4. ])
    """

    _y: NDArray[np.float64]

    def __sklearn_tags__(self) -> Any:
        tags = super().__sklearn_tags__()
        tags.target_tags.multi_output = True
        return tags

    def fit(self, X: ArrayLike, y: ArrayLike) -> Self:
        """Keeps the training points X (n_samples, n_features) and their
        targets y (n_samples,) or (n_samples, n_outputs), and builds their
        search."""
        self._check_weights()
        self._y = np.asarray(self._fit(X, y), dtype=np.float64)
        return self

    def predict(self, X: ArrayLike | None) -> NDArray[np.float64]:
        """The target of each query point (X=None: of each training point,
        without itself; see `kneighbors`)."""
        check_is_fitted(self, "n_samples_fit_")
        ind, w = self._voters(X)
        y = self._y if self._y.ndim == 2 else self._y[:, None]
        if w is None:
            found: NDArray[np.float64] = np.mean(y[ind], axis=1)
        else:
            found = np.empty((len(ind), y.shape[1]))
            total = np.sum(w, axis=1)
            for j in range(y.shape[1]):
                found[:, j] = np.sum(y[ind, j] * w, axis=1) / total
        return found if self._y.ndim == 2 else found.ravel()
