"""What the three learners share: the fit over the training points, the
choice of search, `kneighbors` and `kneighbors_graph`, pickling."""

from typing import Any, Literal

import numpy as np
from numpy.typing import ArrayLike, NDArray
from scipy.sparse import csr_matrix  # type: ignore[import-untyped]
from sklearn.base import BaseEstimator  # type: ignore[import-untyped]
from sklearn.utils.validation import check_is_fitted, validate_data  # type: ignore[import-untyped]

from veldra.accel import KDTree, pairwise_distances
from veldra.accel._distance import METRICS, Metric, kernel_of
from veldra.accel._inputs import integer
from veldra.neighbors import _brute

Algorithm = Literal["auto", "kd_tree", "brute"]
_ALGORITHMS = ("auto", "kd_tree", "brute")


def _manhattan(metric: str) -> bool:
    """Whether `metric` ("manhattan" or "cityblock") has no tree."""
    return METRICS[metric] == METRICS["manhattan"]


def _choose(algorithm: str, metric: str, X: NDArray[np.float64], k: int) -> str:
    """The search for the points X and k neighbours. "auto": brute force for
    as many neighbours as half the points, as scikit-learn; in more than
    five dimensions, brute force too where the k-th neighbour of a sample of
    the points lies far, against their median distance: there the tree
    visits most of its points; the k-d tree otherwise. Manhattan distances
    have no tree."""
    if _manhattan(metric):
        if algorithm == "kd_tree":
            raise ValueError(
                f"the k-d tree searches Euclidean distances only, not {metric!r}: "
                f"use algorithm='brute' or 'auto'"
            )
        return "brute"
    if algorithm != "auto":
        return algorithm
    n, d = X.shape
    if k >= n // 2:
        return "brute"
    if d <= _TREE_DIMS:
        return "kd_tree"
    sample = X[np.linspace(0, n - 1, _SAMPLE).astype(np.intp)]
    D = pairwise_distances(sample, X, metric="sqeuclidean")
    # Column k: the k-th neighbour of each sample point, itself not counted.
    near = np.partition(D, [k, n // 2], axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        ratio = np.nan_to_num(np.sqrt(near[:, k] / near[:, n // 2]))
    far = max(_FAR_MIN, _FAR_AT_8 - _FAR_PER_DIM * (d - 8))
    return "brute" if np.median(ratio) > far else "kd_tree"


# Measured (benchmarks/bench_neighbors.py, uniform and clustered points):
# the tree is faster in up to five dimensions whatever the points. Above,
# brute force is faster where the k-th neighbour lies beyond a share of the
# median distance that falls with the dimension, as each visit of the tree
# costs more: 0.43 at d = 8 (uniform, n = 2000, k = 10: the two even), 0.35
# at d = 12, 0.27 at d = 16 (uniform, n = 100000, k = 1: 0.38, the tree 2.8x
# slower); clustered points lie far nearer (0.02-0.09: the tree 3-10x faster).
_TREE_DIMS = 5
_SAMPLE = 32
_FAR_AT_8 = 0.43
_FAR_PER_DIM = 0.02
_FAR_MIN = 0.1


class NeighborsBase(BaseEstimator):  # type: ignore[misc]
    """The training points, their search, and the queries over them."""

    n_neighbors: int
    algorithm: Algorithm
    metric: Metric

    _fit_X: NDArray[np.float64]
    _tree: KDTree | None
    _fit_method: str
    effective_metric_: str
    n_samples_fit_: int

    def _fit(self, X: ArrayLike, y: ArrayLike | None = None) -> Any:
        """Checks the parameters, keeps a copy of X and builds its search;
        returns y as scikit-learn's checks leave it (or None)."""
        k = integer("n_neighbors", self.n_neighbors, 1)
        kernel_of(self.metric)
        if self.algorithm not in _ALGORITHMS:
            raise ValueError(
                f"algorithm must be one of {', '.join(map(repr, _ALGORITHMS))}; "
                f"got {self.algorithm!r}"
            )
        if y is None:
            points = validate_data(self, X, dtype=np.float64)
        else:
            points, y = validate_data(self, X, y, dtype=np.float64, multi_output=True)
        metric = self.metric
        n = len(points)
        self.effective_metric_ = metric
        self.n_samples_fit_ = n
        # A copy: what the caller does to X afterwards cannot reach the model.
        self._fit_X = np.array(points, dtype=np.float64, order="C")
        self._fit_method = _choose(self.algorithm, metric, self._fit_X, k)
        self._build()
        return y

    def _build(self) -> None:
        self._tree = KDTree(self._fit_X) if self._fit_method == "kd_tree" else None

    def __getstate__(self) -> dict[str, Any]:
        # The tree cannot be pickled: it is built again from the points.
        state = dict(super().__getstate__())
        state.pop("_tree", None)
        return state

    def __setstate__(self, state: dict[str, Any]) -> None:
        super().__setstate__(state)
        if "_fit_X" in state:
            self._build()

    def kneighbors(
        self,
        X: ArrayLike | None = None,
        n_neighbors: int | None = None,
        return_distance: bool = True,
    ) -> Any:
        """The nearest training points of each query point.

        Parameters
        ----------
        X : array_like of shape (n_queries, n_features), or None
            The query points. None: the training points, each without
            itself (see Notes).
        n_neighbors : int, optional
            How many neighbours; by default the estimator's `n_neighbors`.
        return_distance : bool, default True
            Return the distances as well as the indices.

        Returns
        -------
        neigh_dist : ndarray of float64, shape (n_queries, n_neighbors)
            The distances, ascending along each row (only with
            `return_distance`); squared ones for ``metric="sqeuclidean"``.
        neigh_ind : ndarray of intp, shape (n_queries, n_neighbors)
            The rows of the training points, in the same order.

        Raises
        ------
        ValueError
            If `n_neighbors` is below 1 or more than the training points (with
            ``X=None``: not fewer than them), if X has another number of
            features than the training points, or holds NaN or infinities.

        Notes
        -----
        Exact: each distance is that of ``veldra.accel.pairwise_distances``
        (Euclidean: the correctly rounded root of the squared distance, as
        ``veldra.accel.KDTree.query`` gives it), whichever search runs.

        Ties. With the k-d tree, equal distances come in the tree's visiting
        order, and of the points at the same distance as the last neighbour,
        those the tree meets first are kept (``veldra.accel.KDTree.query``).
        With brute force, equal distances come in ascending row order, and
        the lowest rows are kept. ``algorithm="auto"`` picks the search once,
        at fit time, from the training points and `n_neighbors` (see
        `algorithm`), so the order is the same from call to call; set
        `algorithm` to fix it whatever the points.

        With ``X=None``, each training point is searched for one neighbour
        more, and itself is removed from its row; where as many duplicates of
        it as neighbours crowd it out, the first neighbour is removed instead,
        as scikit-learn does.
        """
        dist, ind = self._neighbours(X, n_neighbors, return_distance)
        ind = ind.astype(np.intp, copy=False)
        return (dist, ind) if return_distance else ind

    def _neighbours(
        self, X: ArrayLike | None, n_neighbors: int | None, root: bool
    ) -> tuple[NDArray[np.float64], NDArray[np.integer[Any]]]:
        """`kneighbors`, its indices int32 or intp; Euclidean distances
        squared unless `root`."""
        check_is_fitted(self, "n_samples_fit_")
        k = self.n_neighbors if n_neighbors is None else n_neighbors
        k = integer("n_neighbors", k, 1)
        own = X is None
        if own:
            queries, k = self._fit_X, k + 1
        else:
            queries = validate_data(self, X, dtype=np.float64, reset=False)
        n = self.n_samples_fit_
        if own and k > n:
            raise ValueError(
                f"n_neighbors = {k - 1} is too many for X=None: each of the {n} training "
                f"points has {n - 1} others; ask for at most {n - 1}"
            )
        if k > n:
            raise ValueError(
                f"n_neighbors = {k} is more than the {n} training points: ask for at most {n}"
            )
        dist, ind = self._search(queries, k, root)
        if own:
            keep = ind != np.arange(len(ind))[:, None]
            keep[keep.all(axis=1), 0] = False
            dist = dist[keep].reshape(len(ind), k - 1)
            ind = ind[keep].reshape(len(ind), k - 1)
        return dist, ind

    def _search(
        self, Q: NDArray[np.float64], k: int, root: bool
    ) -> tuple[NDArray[np.float64], NDArray[np.integer[Any]]]:
        root = root and self.effective_metric_ == "euclidean"
        if self._tree is not None:
            return self._tree.query(Q, k, squared=not root)
        kernel: Metric = "manhattan" if _manhattan(self.effective_metric_) else "sqeuclidean"
        dist, ind = _brute.kneighbors(self._fit_X, Q, k, kernel)
        if root:
            np.sqrt(dist, out=dist)
        return dist, ind

    def kneighbors_graph(
        self,
        X: ArrayLike | None = None,
        n_neighbors: int | None = None,
        mode: Literal["connectivity", "distance"] = "connectivity",
    ) -> Any:
        """The k-neighbours graph as a sparse matrix: row i has an entry in
        the column of each of the `n_neighbors` neighbours of query i, 1.0
        (``mode="connectivity"``) or its distance (``mode="distance"``).

        Returns a ``scipy.sparse.csr_matrix`` of shape (n_queries,
        n_samples_fit_); X and `n_neighbors` as for `kneighbors`.
        """
        if mode == "connectivity":
            ind = self.kneighbors(X, n_neighbors, return_distance=False)
            data = np.ones(ind.size)
        elif mode == "distance":
            dist, ind = self.kneighbors(X, n_neighbors)
            data = dist.ravel()
        else:
            raise ValueError(f"mode must be 'connectivity' or 'distance', got {mode!r}")
        m, k = ind.shape
        return csr_matrix(
            (data, ind.ravel(), np.arange(0, m * k + 1, k)), shape=(m, self.n_samples_fit_)
        )
